#pragma once
// Message bytes both sides of a multi-process channel test can predict.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace shm_test {

inline std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed * 7 + 1);
  return v;
}

inline std::string Digest(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "msg %zu %016llx", size, static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace shm_test

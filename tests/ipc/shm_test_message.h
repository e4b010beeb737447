#pragma once
// Message bytes both sides of a multi-process channel test can predict, and
// a raw view of a shared segment.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/shm_chunk_storage.h"
#include "platform/file_mapping.h"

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

// A second, raw view of a shared segment, as another process would map it.
class RawView {
 public:
  explicit RawView(const std::u16string& kernel_name) {
    h_ = platform::CreateFileMappingW(nullptr, platform::PAGE_READWRITE, 0, 1, kernel_name);
    if (h_ != nullptr) p_ = static_cast<std::uint8_t*>(platform::MapViewOfFile(h_, 0, 0, 0, 0));
  }
  ~RawView() {
    if (p_ != nullptr) platform::UnmapViewOfFile(p_);
    if (h_ != nullptr) platform::CloseHandle(h_);
  }
  std::uint8_t* at(std::size_t offset) const { return p_ + offset; }
  template <typename T>
  T get(std::size_t offset) const {
    T v;
    std::memcpy(&v, p_ + offset, sizeof v);
    return v;
  }
  bool ok() const { return p_ != nullptr; }

 private:
  platform::KernelHandle h_ = nullptr;
  std::uint8_t* p_ = nullptr;
};

// Takes every free chunk of the storage for messages of `size` bytes and
// holds them as a live receiver does, so that nothing takes them back
// while the test needs the storage full; gives them back at the end.
class AllChunksHeld {
 public:
  explicit AllChunksHeld(std::size_t size) : size_(size) { TakeFreed(); }
  // Takes the chunks that came free since; the number held.
  std::size_t TakeFreed() {
    while (auto c = ipc::AcquireChunk(size_, kHolderBit, kStamp)) {
      if (ipc::HoldChunk(c->id, size_, kHolderBit, kStamp)) ids_.push_back(c->id);
    }
    return ids_.size();
  }
  ~AllChunksHeld() {
    for (std::int32_t id : ids_) {
      ipc::RecycleStorage(new ipc::ChunkReleaseRecord{id, kHolderBit, kHolderBit}, size_);
    }
  }
  AllChunksHeld(const AllChunksHeld&) = delete;
  AllChunksHeld& operator=(const AllChunksHeld&) = delete;
  std::size_t count() const { return ids_.size(); }

 private:
  static constexpr std::uint32_t kHolderBit = 0x80000000u;
  static constexpr std::uint32_t kStamp = 0x5EED;
  std::size_t size_;
  std::vector<std::int32_t> ids_;
};

// Checksummed stress messages: a 24-byte header {magic, sender tag,
// sequence number, size, FNV-1a of the rest} and bytes derived from tag and
// sequence number.
inline constexpr std::uint32_t kStressMagic = 0x54534c50;  // "PLST"
inline constexpr std::size_t kStressHeaderBytes = 24;

inline std::uint64_t Fnv(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

inline std::vector<std::uint8_t> StressMessage(std::uint32_t tag, std::uint32_t seq, std::size_t size) {
  if (size < kStressHeaderBytes) size = kStressHeaderBytes;
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = tag * 2654435761u ^ seq * 40503u ^ 0x9e3779b9u;
  for (std::size_t i = kStressHeaderBytes; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<std::uint8_t>(x);
  }
  const std::uint32_t size32 = static_cast<std::uint32_t>(size);
  const std::uint64_t sum = Fnv(v.data() + kStressHeaderBytes, size - kStressHeaderBytes);
  std::memcpy(v.data(), &kStressMagic, 4);
  std::memcpy(v.data() + 4, &tag, 4);
  std::memcpy(v.data() + 8, &seq, 4);
  std::memcpy(v.data() + 12, &size32, 4);
  std::memcpy(v.data() + 16, &sum, 8);
  return v;
}

// Empty when the message is intact, else what is wrong with it.
inline std::string CheckStressMessage(const std::uint8_t* p, std::size_t n, std::uint32_t* tag,
                                      std::uint32_t* seq) {
  if (n < kStressHeaderBytes) return "short " + std::to_string(n);
  std::uint32_t magic, size;
  std::uint64_t sum;
  std::memcpy(&magic, p, 4);
  std::memcpy(tag, p + 4, 4);
  std::memcpy(seq, p + 8, 4);
  std::memcpy(&size, p + 12, 4);
  std::memcpy(&sum, p + 16, 8);
  if (magic != kStressMagic) return "magic";
  if (size != n) return "size " + std::to_string(size) + " != " + std::to_string(n);
  if (sum != Fnv(p + kStressHeaderBytes, n - kStressHeaderBytes)) return "checksum";
  return {};
}

}  // namespace shm_test

#pragma once
// Registry and folder helpers of the layout tests. Every test case runs in
// its own environment root, and MultiInst starts fresh in each
// (support/test_main.cpp).
#include <cstdint>
#include <filesystem>

#include "base/multi_inst.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace layout_test {

inline constexpr char16_t kBaseKey[] = u"SOFTWARE\\Velmora\\Pelrin";

// Stores raw bytes under a value of the given type, creating the key.
inline void SetRaw(platform::HKEY root, WStringView key, WStringView name, std::uint32_t type, const void* data,
                   std::uint32_t size) {
  platform::HKEY k = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(root, key, 0, platform::KEY_ALL_ACCESS, &k, nullptr), platform::ERROR_SUCCESS);
  EXPECT_EQ(platform::RegSetValueEx(k, name, type, static_cast<const std::uint8_t*>(data), size),
            platform::ERROR_SUCCESS);
  platform::RegCloseKey(k);
}

inline void SetQword(platform::HKEY root, WStringView key, WStringView name, std::uint64_t v) {
  SetRaw(root, key, name, platform::REG_QWORD, &v, sizeof v);
}

inline void SetDword(platform::HKEY root, WStringView key, WStringView name, std::uint32_t v) {
  SetRaw(root, key, name, platform::REG_DWORD, &v, sizeof v);
}

inline void SetString(platform::HKEY root, WStringView key, WStringView name, WStringView text) {
  WString data(text);
  SetRaw(root, key, name, platform::REG_SZ, data.c_str(), static_cast<std::uint32_t>((data.size() + 1) * 2));
}

inline MultiInst& Layout() {
  MultiInst::Instance().Init(u"Pelrin");
  return MultiInst::Instance();
}

inline std::filesystem::path Host(WStringView windows_path) {
  return platform::ToHostPath(windows_path).value_or(std::filesystem::path());
}

}  // namespace layout_test

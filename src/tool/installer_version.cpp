/*
 * Reads the fixed file version from a module's version resource and formats it as four dotted
 * numbers. Each failing step falls back to the constant text. GetInstallerVersion finds the module
 * that contains its own code, takes that module's path and passes it to FileVersionTextOf.
 */
#include "tool/installer_version.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/file_version.h"
#include "platform/module.h"

namespace {

constexpr char kUnknownVersion[] = "1.0.0.0";
constexpr std::uint32_t kMaxPathChars = 260;

}  // namespace

std::string FileVersionTextOf(WStringView file) {
  std::uint32_t handle = 0;
  const std::uint32_t size = platform::GetFileVersionInfoSizeW(file, &handle);
  if (size == 0) return kUnknownVersion;
  std::vector<std::uint8_t> block(size, 0);
  if (!platform::GetFileVersionInfoW(file, handle, size, block.data())) return kUnknownVersion;
  void* value = nullptr;
  std::uint32_t length = 0;
  // The root query "\\" yields the fixed-info struct. A block shorter than that struct is treated
  // as a failure rather than read past its end.
  if (!platform::VerQueryValueW(block.data(), u"\\", &value, &length) ||
      length < sizeof(platform::VS_FIXEDFILEINFO)) {
    return kUnknownVersion;
  }
  platform::VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, value, sizeof fixed);
  return fmt::format("{}.{}.{}.{}", fixed.dwFileVersionMS >> 16, fixed.dwFileVersionMS & 0xFFFF,
                     fixed.dwFileVersionLS >> 16, fixed.dwFileVersionLS & 0xFFFF);
}

std::string GetInstallerVersion() {
  platform::HMODULE module = nullptr;
  // Passing this function's own address finds the module holding the code, whether that is a DLL
  // or the executable. The unchanged-refcount flag means no later release of the handle is needed.
  if (!platform::GetModuleHandleExW(
          platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const void*>(&GetInstallerVersion), &module)) {
    return kUnknownVersion;
  }
  WChar path[kMaxPathChars] = {};
  std::uint32_t error = 0;
  const std::uint32_t length = platform::GetModuleFileNameW(module, path, kMaxPathChars, &error);
  // A length equal to the buffer size means the path was cut short, so it is not used.
  if (length == 0 || length >= kMaxPathChars) return kUnknownVersion;
  return FileVersionTextOf(WStringView(path, length));
}

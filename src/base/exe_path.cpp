/*
 * Reads module paths from the system into a fixed buffer and splits off the file name. The program
 * path comes from the null module, and the module directory from the module that holds
 * ModuleMarker.
 */
#include "base/exe_path.h"

#include <array>
#include <mutex>

#include "platform/module.h"

namespace {

constexpr std::uint32_t kMaxPathChars = 260;

// The text after the last '\' or '/', never the drive ("C:") or a UNC root.
WStringView FileNamePart(WStringView path) {
  const size_t sep = path.find_last_of(u"\\/");
  WStringView name = sep == WStringView::npos ? path : path.substr(sep + 1);
  // When there is no separator, a drive prefix is stripped: "C:setup.exe" gives "setup.exe".
  if (sep == WStringView::npos && name.size() >= 2 && name[1] == u':') name.remove_prefix(2);
  return name;
}

WString ModuleFileName(platform::HMODULE module) {
  // The buffer has one slot beyond kMaxPathChars and starts zeroed; WString stops at the first
  // zero.
  std::array<WChar, kMaxPathChars + 1> buf{};
  platform::GetModuleFileNameW(module, buf.data(), kMaxPathChars + 1);
  return WString(buf.data());
}

// Marks this code's own module for GetModuleHandleExW.
void ModuleMarker() {}

}  // namespace

WString GetExePath() { return ModuleFileName(nullptr); }

WString GetExePathCached() {
  static std::once_flag once;
  static WString cached;
  std::call_once(once, [] { cached = GetExePath(); });
  return cached;
}

WString GetExeFileName() { return WString(FileNamePart(GetExePath())); }

WString GetExeStem() {
  const WString name = GetExeFileName();
  const size_t dot = name.rfind(u'.');
  return dot == WString::npos ? name : name.substr(0, dot);
}

WString GetModuleDirectory() {
  platform::HMODULE module = nullptr;
  // FROM_ADDRESS finds the module (program or library) that contains ModuleMarker.
  // UNCHANGED_REFCOUNT means the handle needs no release.
  if (!platform::GetModuleHandleExW(
          platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const void*>(&ModuleMarker), &module)) {
    return WString();
  }
  std::array<WChar, kMaxPathChars + 1> buf{};
  if (platform::GetModuleFileNameW(module, buf.data(), kMaxPathChars + 1) == 0) return WString();
  const WString file(buf.data());
  const WStringView name = FileNamePart(file);
  // "C:\app\x.dll" gives "C:\app\" here and "C:\app" after the trim below; "C:\x.dll" keeps "C:\".
  WString dir = file.substr(0, file.size() - name.size());
  // The parent path keeps the root's backslash ("C:\") but no other.
  if (dir.size() > 3 && (dir.back() == u'\\' || dir.back() == u'/')) dir.pop_back();
  return dir;
}

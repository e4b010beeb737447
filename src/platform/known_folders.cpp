/*
 * Maps CSIDL folder ids to fixed Windows paths on drive C:, putting the user's profile folder in
 * where a path begins with the %P mark, and creates the matching host folder on request. Relative
 * holds the table. GetFolderPath strips the flag bits, looks the id up and fills in the profile.
 * CreateHostFolder turns the Windows path into a host path through ToHostPath before making it.
 */
#include "platform/known_folders.h"

#include <filesystem>

#include "platform/env_root.h"
#include "platform/paths.h"

namespace platform {
namespace {

std::optional<WString> Relative(int id) {
  switch (id) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return u"%P\\Desktop";
    case CSIDL_PROGRAMS: return u"%P\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
    case CSIDL_PERSONAL: return u"%P\\Documents";
    case CSIDL_STARTUP: return u"%P\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
    case CSIDL_STARTMENU: return u"%P\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu";
    case CSIDL_COMMON_STARTMENU: return u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
    case CSIDL_COMMON_PROGRAMS: return u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    case CSIDL_COMMON_STARTUP: return u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
    case CSIDL_COMMON_DESKTOPDIRECTORY: return u"C:\\Users\\Public\\Desktop";
    case CSIDL_APPDATA: return u"%P\\AppData\\Roaming";
    case CSIDL_LOCAL_APPDATA: return u"%P\\AppData\\Local";
    case CSIDL_INTERNET_CACHE: return u"%P\\AppData\\Local\\Microsoft\\Windows\\INetCache";
    case CSIDL_COMMON_APPDATA: return u"C:\\ProgramData";
    case CSIDL_WINDOWS: return u"C:\\Windows";
    case CSIDL_SYSTEM: return u"C:\\Windows\\System32";
    case CSIDL_SYSTEMX86: return u"C:\\Windows\\SysWOW64";
    case CSIDL_PROGRAM_FILES: return u"C:\\Program Files";
    case CSIDL_PROGRAM_FILESX86: return u"C:\\Program Files (x86)";
    case CSIDL_PROGRAM_FILES_COMMON: return u"C:\\Program Files\\Common Files";
    case CSIDL_PROFILE: return u"%P";
    case CSIDL_COMMON_DOCUMENTS: return u"C:\\Users\\Public\\Documents";
    default: return std::nullopt;
  }
}

// Errors are swallowed through the error_code, and a path with no host counterpart is skipped, so
// callers still get their path when creation fails.
void CreateHostFolder(const WString& windows_path) {
  if (auto host = ToHostPath(windows_path)) {
    std::error_code ec;
    std::filesystem::create_directories(*host, ec);
  }
}

}  // namespace

WString GetUserProfilePath() { return u"C:\\Users\\" + FromUtf8(GetInvokingUser().name); }

std::optional<WString> GetFolderPath(int csidl) {
  // Keeping only the low byte drops CSIDL_FLAG_CREATE from the lookup: 0x801a (APPDATA with the
  // flag) looks up 0x1a.
  auto rel = Relative(csidl & 0xFF);
  if (!rel) return std::nullopt;
  WString path = *rel;
  // The two mark characters are replaced, so CSIDL_APPDATA becomes
  // C:\Users\<user>\AppData\Roaming.
  if (path.starts_with(u"%P")) path = GetUserProfilePath() + path.substr(2);
  if (csidl & CSIDL_FLAG_CREATE) CreateHostFolder(path);
  return path;
}

WString GetTempPath() {
  WString temp = GetUserProfilePath() + u"\\AppData\\Local\\Temp";
  CreateHostFolder(temp);
  return temp + u"\\";
}

}  // namespace platform

#pragma once
// The user's and the machine's known folders, as Windows paths on drive C:
// of the environment. Folder ids are the CSIDL numbers callers use.
#include <optional>

#include "platform/wide.h"

namespace platform {

enum Csidl : int {
  CSIDL_DESKTOP = 0x0000,
  CSIDL_PROGRAMS = 0x0002,
  CSIDL_PERSONAL = 0x0005,
  CSIDL_STARTUP = 0x0007,
  CSIDL_STARTMENU = 0x000b,
  CSIDL_DESKTOPDIRECTORY = 0x0010,
  CSIDL_COMMON_STARTMENU = 0x0016,
  CSIDL_COMMON_PROGRAMS = 0x0017,
  CSIDL_COMMON_STARTUP = 0x0018,
  CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019,
  CSIDL_APPDATA = 0x001a,
  CSIDL_LOCAL_APPDATA = 0x001c,
  CSIDL_INTERNET_CACHE = 0x0020,
  CSIDL_COMMON_APPDATA = 0x0023,
  CSIDL_WINDOWS = 0x0024,
  CSIDL_SYSTEM = 0x0025,
  CSIDL_PROGRAM_FILES = 0x0026,
  CSIDL_PROFILE = 0x0028,
  CSIDL_SYSTEMX86 = 0x0029,
  CSIDL_PROGRAM_FILESX86 = 0x002a,
  CSIDL_PROGRAM_FILES_COMMON = 0x002b,
  CSIDL_COMMON_DOCUMENTS = 0x002e,
  CSIDL_FLAG_CREATE = 0x8000,
};

// SHGetFolderPathW: the folder's Windows path (no trailing backslash), or
// nothing for an id the environment does not know. With CSIDL_FLAG_CREATE
// the folder is created when missing.
std::optional<WString> GetFolderPath(int csidl);

// GetTempPathW: the user's temporary folder with a trailing backslash,
// "C:\Users\<user>\AppData\Local\Temp\". The folder exists after the call.
WString GetTempPath();

// C:\Users\<user>
WString GetUserProfilePath();

}  // namespace platform

#pragma once
// The platform profile: the facts of the Windows machine that Linux has no
// counterpart for (the Windows release numbers, Hyper-V state, security
// products, the virtualisation driver ...). `$PELRIN_PLATFORM_PROFILE` names
// a JSON file with an object of such facts; a fact the file leaves out, or
// a file that is missing or not a JSON object, gives the default of a
// capable Windows 11 machine.
//
// Example: {"windows_version": {"major": 10, "minor": 0, "build": 19045}}
//
// The file is read on every call, so a test may point the setting at another
// file at any time. Any thread may call.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/wide.h"

namespace platform {

// The whole profile; an empty object when there is none.
nlohmann::json ReadPlatformProfile();

// "windows_version": what RtlGetNtVersionNumbers reports, without the flag
// bits of the build. Default 10.0.22631. null stands for a system whose
// release cannot be read: every number 0.
struct WindowsVersionNumbers {
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t build = 22631;
};
WindowsVersionNumbers GetProfileWindowsVersion();

// "windows_display_version": the release's name that Windows keeps as
// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows NT\CurrentVersion"
// "DisplayVersion" ("23H2"); the environment's machine registry takes it
// from here (platform/registry.h). null: the release has none (before
// Windows 10 20H2). Default: the name of the profile's build as Windows
// gives it, "23H2" for the default 10.0.22631; none for a build that
// had none or is not known.
std::optional<WString> GetProfileWindowsDisplayVersion();

// "session_id": the Windows session the process runs in
// (ProcessIdToSessionId); 0 is the services' session. Default 1, an
// interactive user's session.
std::uint32_t GetProfileSessionId();

}  // namespace platform

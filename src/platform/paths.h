#pragma once
// Windows paths of the environment and the host paths behind them.
//
// Inside the program every path is a Windows path ("C:\Users\...", drive
// letters, backslashes). Drive X: is the host folder behind the link
// dosdevices/x: of the environment root. Lookups are case-insensitive, as on
// Windows: an existing host entry whose name differs only in case is used.
// Host paths outside every drive are reachable as Z:\..., the host root, as
// long as the environment defines no z: drive of its own.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/wide.h"

namespace platform {

// "C:\a\b\..\c" -> host path; relative paths resolve against the current
// folder. Returns nothing for paths that name no drive of the environment
// (UNC shares, device paths, unknown letters).
std::optional<std::filesystem::path> ToHostPath(WStringView windows_path);
std::optional<std::filesystem::path> ToHostPath(std::string_view windows_path_utf8);

// The Windows path of a host path (absolute, lexically normal, backslashes).
WString ToWindowsPath(const std::filesystem::path& host_path);

// `host_path` made absolute with every symbolic link resolved, as
// std::filesystem::weakly_canonical gives it (a missing tail is appended
// lexically normal), but asked of the kernel in a few system calls instead
// of one per path component. Sets `ec` and returns an empty path on failure.
std::filesystem::path ResolveHostPath(const std::filesystem::path& host_path, std::error_code& ec);

// Drive letters (upper case) that the environment defines, in order.
std::vector<WChar> GetDriveLetters();

// Host folder behind drive `letter`, or nothing when it is not defined.
std::optional<std::filesystem::path> DriveHostRoot(WChar letter);

// Lexical normalisation of a Windows path: '/' becomes '\', "." and ".."
// collapse (never above the drive root), repeated separators fold, the
// "\\?\" prefix is dropped. The drive letter is upper-cased.
WString NormalizeWindowsPath(WStringView path);

}  // namespace platform

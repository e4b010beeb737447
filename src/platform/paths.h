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

// The one lexical normalisation of Windows path text, without touching the
// disk: '/' becomes '\', runs of separators fold into one (a leading
// "\\name" root stays), "." components go, each name followed by ".." goes
// with it, ".." right after the root goes, and an empty result becomes ".".
// A trailing separator stays. Then a leading "\\?\" or "\\.\" is dropped
// from a result longer than 4 characters. An empty path stays empty. The
// letter case is kept.
[[nodiscard]] WString NormalizeWindowsPath(WStringView path);

// Characters of `path` its root spans: a drive ("C:") or a "\\name" prefix,
// with the separators that follow it.
[[nodiscard]] size_t WindowsPathRootLength(WStringView path);

}  // namespace platform

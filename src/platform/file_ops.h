#pragma once
// File calls on Windows paths of the environment: GetFileAttributesW,
// CopyFileW and an empty file made as CreateFileW with CREATE_ALWAYS makes it;
// and the one way a host file's content is replaced as a whole.
// Stateless; any thread. Failures come back as Windows error codes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/wide.h"
#include "platform/win_error.h"

namespace platform {

inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;

// The attributes of what lies at `path` (a link is a reparse point and is
// not followed), or INVALID_FILE_ATTRIBUTES with the reason in `error`
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME for a
// path on no drive, ...).
[[nodiscard]] std::uint32_t GetFileAttributes(WStringView path, WinError* error = nullptr);

// Copies the file `from` to `to`; an existing `to` is replaced unless
// `fail_if_exists` (then ERROR_FILE_EXISTS). The copy is written beside `to`
// and renamed over it, so `to` is never left half written, and a link at
// `to` is replaced rather than followed.
[[nodiscard]] WinError CopyFile(WStringView from, WStringView to, bool fail_if_exists);

// Opens `path` for writing, creating it or truncating an existing file, and
// closes it again: ERROR_SUCCESS when it could be opened.
[[nodiscard]] WinError CreateEmptyFile(WStringView path);

// Replaces the content of the host file `target` by `bytes`: they are
// written to `temp` (a file of the same folder, created or emptied with
// `mode`; a link there is refused), flushed to the disk and renamed over
// `target`. Whatever ends the process meanwhile, `target` holds its old
// content or the new one, never a part. No two writers may use one `temp` at
// the same time. ERROR_SUCCESS, or the Windows error of the failed step
// (`temp` is then removed and `target` unchanged).
[[nodiscard]] WinError ReplaceHostFile(const std::filesystem::path& target, const std::filesystem::path& temp,
                                       std::string_view bytes, mode_t mode);

}  // namespace platform

#pragma once
// Files written where other users may have planted links (a shared download
// folder): the last component of a path is never followed, and a file that
// must be new is made new. Only the last component is guarded; the folders
// above it are the caller's to trust.
//
// Stateless; any thread. Failures come back as -1 / nothing with errno set.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Replaces whatever lies at `path` by a new empty file opened with `access`
// (O_WRONLY or O_RDWR), close-on-exec, with `mode`: a file or link there is
// removed first (a link itself, never what it points to), then the file is
// created exclusively without following links. When something at `path`
// cannot be removed (another user's file in a sticky folder), the create
// fails with EEXIST instead of writing through it. The descriptor, or -1.
int CreateFreshFile(const std::filesystem::path& path, int access, mode_t mode);

// Opens the existing file at `path` with `flags` (no O_CREAT), close-on-exec,
// refusing a link (ELOOP) and anything that is not a regular file (EINVAL).
// The descriptor, or -1.
int OpenExistingNoFollow(const std::filesystem::path& path, int flags);

// The whole regular file at `path`, read without following a link; nothing
// when it cannot be read or holds more than `max_bytes`.
std::optional<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace platform

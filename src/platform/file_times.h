#pragma once
// File times as GetFileAttributesExW reports them, for Windows paths of the
// environment. Stateless; any thread.
#include <cstdint>
#include <optional>

#include "platform/wide.h"

namespace platform {

// The creation time of the file or folder at `windows_path`, in seconds
// since 1970-01-01 UTC: the file system's birth time where it keeps one,
// else the last status change (the closest a file system without birth
// times has). Nothing when the path is on no drive or cannot be examined.
[[nodiscard]] std::optional<int64_t> GetFileCreationTime(WStringView windows_path);

}  // namespace platform

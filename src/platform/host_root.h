#pragma once
// Where the host's kernel interfaces (/proc, /sys, /dev) are read from.
// `$PELRIN_HOST_ROOT` (default "/") is put in front of every such path, so a
// test can point the machine probes at a small fixture tree that mimics them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The host root: `$PELRIN_HOST_ROOT`, "/" when unset. Read on every call.
std::filesystem::path HostRoot();

// An absolute kernel path ("/proc/meminfo") below the host root.
std::filesystem::path HostPath(std::string_view absolute_path);

// The first line of a small kernel file below the host root, without the
// line end; nothing when it cannot be read.
std::optional<std::string> ReadHostLine(std::string_view absolute_path);
// The same for a file given as a full path (already below the host root).
std::optional<std::string> ReadFirstLine(const std::filesystem::path& path);
// A whole small file; nothing when it cannot be opened or a read fails
// part way (files under /proc of a process that ends while they are read
// fail with ESRCH): never a partial text.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace platform

#pragma once
// Walking a path for links before it is used, where other users may have
// planted them on the way (a shared data folder): a link anywhere between a
// trusted folder and the end of the path leads outside what the path seems
// to name. The walk looks at each part without following it; it is a check
// made before use, not a lock (what changes afterwards is not seen). A file
// that is opened to be read is opened with OpenExistingNoLinkOnTheWay
// (no_follow_file.h) instead, which refuses the links at the open itself;
// the walk is for what is used by path afterwards (folders copied whole).
//
// Stateless; any thread.
#include <filesystem>

namespace platform {

// The drive folder a host path lies in, lexically: the host folder of the
// drive (DriveHostRoot, the drive's link itself) whose path `host_path`
// (absolute, as ToHostPath gives it) starts with, the longest such one; "/"
// (drive Z:, the host root) for any other path.
std::filesystem::path DriveHostRootOf(const std::filesystem::path& host_path);

// True when an existing part of `root`/`relative` after `root`, the last one
// included, is a symbolic link on disk. The walk ends at the first part that
// does not exist. A `relative` that climbs out of `root` ("..") counts as
// such a link.
bool LinkBelow(const std::filesystem::path& root, const std::filesystem::path& relative);

// True when a part of `host_path` below its drive folder (DriveHostRootOf)
// is a link, the last part included.
bool ReachedThroughLink(const std::filesystem::path& host_path);

}  // namespace platform

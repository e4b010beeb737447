#pragma once
// The host's mount table (/proc/self/mountinfo below the host root) and the
// mount that holds a given host path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct MountEntry {
  uint32_t major = 0;  // st_dev of the mounted file system; 0 for those
  uint32_t minor = 0;  // without a block device of their own (btrfs, nfs...)
  std::string mount_point;  // host path, escapes decoded
  std::string fs_type;      // "ext4", "fuse.sshfs", ...
  std::string source;       // "/dev/sda1", "server:/export", ...
  bool read_only = false;   // mounted "ro"
};

// Every line of the mount table, in its order; empty when it cannot be read.
std::vector<MountEntry> ReadMountTable();

// The mount whose mount point is the longest prefix of `host_path` (symbolic
// links resolved first); of mounts on the same point the last one, which
// covers the others.
std::optional<MountEntry> FindMountOf(const std::filesystem::path& host_path);

}  // namespace platform

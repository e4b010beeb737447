/*
 * Mounts a tmpfs of a given size on a fresh scratch folder or on a folder the test names; when not
 * root, or when the kernel refuses, it records why instead.
 */
#include "support/small_tmpfs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace test_support {

SmallTmpfs::SmallTmpfs(std::uint64_t size_bytes) : folder_("pelrin-tmpfs"), mount_point_(folder_.path()) {
  Mount(size_bytes);
}

SmallTmpfs::SmallTmpfs(std::uint64_t size_bytes, const std::filesystem::path& mount_point)
    : folder_("pelrin-tmpfs"), mount_point_(mount_point) {
  std::error_code ec;
  // Errors are ignored here: a folder that still cannot be made shows up as a failed mount with
  // its reason.
  std::filesystem::create_directories(mount_point_, ec);
  Mount(size_bytes);
}

void SmallTmpfs::Mount(std::uint64_t size_bytes) {
  // The effective user id is checked first, so a run without root gets a plain reason rather than
  // mount's own error.
  if (geteuid() != 0) {
    skip_reason_ = "mounting a small tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
  if (mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    skip_reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // Lazily, so that a file a failed test left open cannot keep it mounted.
  if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace test_support

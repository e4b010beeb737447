/*
 * Mounts a size-limited tmpfs over an existing folder, keeps the system's message when that fails,
 * and can fill it until writes run out of space.
 */
#include "support/scoped_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace test_support {

ScopedTmpfs::ScopedTmpfs(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

ScopedTmpfs::~ScopedTmpfs() {
  // Detached lazily, so a file still open cannot keep it mounted.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::FillUp() const {
  const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> chunk(4096, 'x');
  int error = 0;
  while (error == 0) {
    // Short writes keep the loop going; only a failing write ends it, and only ENOSPC counts as
    // full.
    if (::write(fd, chunk.data(), chunk.size()) < 0) error = errno;
  }
  ::close(fd);
  return error == ENOSPC;
}

}  // namespace test_support

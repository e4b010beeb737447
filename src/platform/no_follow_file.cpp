#include "platform/no_follow_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int CreateFreshFile(const std::filesystem::path& path, int access, mode_t mode) {
  // Whatever cannot be removed makes the exclusive create below fail.
  (void)::unlink(path.c_str());
  return ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int OpenExistingNoFollow(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::optional<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int fd = OpenExistingNoFollow(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      ::close(fd);
      if (n >= 0) errno = EFBIG;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace platform

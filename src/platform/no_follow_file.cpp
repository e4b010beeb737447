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

int OpenRegularNoFollow(const std::filesystem::path& path, int flags, mode_t mode) {
  // Non-blocking only for the open: a FIFO would wait there for its other
  // end, which another program may never open.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
  }
  return fd;
}

int OpenExistingNoFollow(const std::filesystem::path& path, int flags) {
  return OpenRegularNoFollow(path, flags & ~O_CREAT);
}

std::optional<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int fd = OpenExistingNoFollow(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  // A file already too large is refused before a byte of it is read; one
  // that grows while it is read is caught below.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    errno = EFBIG;
    return std::nullopt;
  }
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

bool WriteAllToFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WriteFileNoFollow(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const int fd = OpenRegularNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  const bool written = WriteAllToFd(fd, bytes);
  const int error = errno;
  const bool closed = ::close(fd) == 0;
  if (!written) errno = error;
  return written && closed;
}

namespace {

// The open(2) flags of a file stream's mode, as std::filebuf has them.
int OpenFlagsOf(std::ios::openmode mode) {
  const bool reads = (mode & std::ios::in) != 0;
  const bool writes = (mode & (std::ios::out | std::ios::app)) != 0;
  const bool appends = (mode & std::ios::app) != 0;
  const bool truncates = (mode & std::ios::trunc) != 0;
  if (!writes) return O_RDONLY;
  if (reads) return O_RDWR | (appends ? O_APPEND | O_CREAT : 0) | (truncates ? O_TRUNC | O_CREAT : 0);
  return O_WRONLY | O_CREAT | (appends ? O_APPEND : O_TRUNC);
}

}  // namespace

RegularFileStream::RegularFileStream(const std::filesystem::path& path, std::ios::openmode mode, mode_t create_mode)
    : std::iostream(nullptr) {
  const int fd = OpenRegularNoFollow(path, OpenFlagsOf(mode), create_mode);
  if (fd < 0) {
    setstate(std::ios::failbit);
    return;
  }
  const int error = errno;
  buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, mode);
  rdbuf(buffer_.get());
  errno = error;
}

}  // namespace platform

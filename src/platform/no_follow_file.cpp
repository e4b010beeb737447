#include "platform/no_follow_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/link_walk.h"
#include "platform/paths.h"

namespace platform {
namespace {

// Keeps `fd`, opened non-blocking, when it is a regular file, and makes it
// block again unless `flags` asked otherwise; closes it and gives -1 (errno
// EINVAL for what is no regular file) otherwise.
int KeepIfRegular(int fd, int flags) {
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

// Closes a descriptor on every way out; errno stays as it was.
class HeldFd {
 public:
  explicit HeldFd(int fd) : fd_(fd) {}
  ~HeldFd() { Reset(-1); }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // The descriptor, no longer closed here.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// Set once openat2 has answered ENOSYS (or by the testing switch): the walk
// below stands in for it from then on.
std::atomic<bool> g_walk_folders{false};

// `relative` (no "..", no leading "/") opened from the folder `dir_fd` with
// `flags` by the kernel, refusing a link on every part (ELOOP); ENOSYS where
// the kernel has no openat2.
int OpenWithoutLinksByKernel(int dir_fd, const std::filesystem::path& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// The same as a walk: each folder opened from the one before it without
// following it, and the last part opened from the last folder the same way.
// A folder held open stays the folder it was, whatever is renamed later.
int OpenWithoutLinksByWalk(int dir_fd, const std::filesystem::path& relative, int flags) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.empty()) return ::openat(dir_fd, ".", flags | O_CLOEXEC);
  HeldFd folder(-1);
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH with O_NOFOLLOW opens a link itself, which fstat then shows.
    HeldFd next(::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    folder.Reset(next.Release());
    at = folder.get();
  }
  return ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int CreateFreshFile(const std::filesystem::path& path, int access, mode_t mode) {
  // Whatever cannot be removed makes the exclusive create below fail.
  (void)::unlink(path.c_str());
  return ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int OpenRegularNoFollow(const std::filesystem::path& path, int flags, mode_t mode) {
  // Non-blocking only for the open: a FIFO would wait there for its other
  // end, which another program may never open.
  return KeepIfRegular(::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode), flags);
}

int OpenExistingNoFollow(const std::filesystem::path& path, int flags) {
  return OpenRegularNoFollow(path, flags & ~O_CREAT);
}

int OpenExistingNoLinkOnTheWay(WStringView windows_path, int flags) {
  const std::optional<std::filesystem::path> host = ToHostPath(windows_path);
  if (!host) {
    errno = ENOENT;
    return -1;
  }
  // Where the walk of ReachedThroughLink starts: the drive's link is
  // followed here, and nothing below it.
  const std::filesystem::path root = DriveHostRootOf(*host).lexically_normal();
  const std::filesystem::path relative = host->lexically_normal().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    errno = ELOOP;
    return -1;
  }
  const HeldFd drive(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (drive.get() < 0) return -1;
  // Non-blocking only for the open, as OpenRegularNoFollow has it.
  const int open_flags = (flags & ~O_CREAT) | O_NONBLOCK;
  if (!g_walk_folders.load()) {
    const int fd = OpenWithoutLinksByKernel(drive.get(), relative, open_flags);
    if (fd >= 0 || errno != ENOSYS) return KeepIfRegular(fd, flags);
    g_walk_folders.store(true);
  }
  return KeepIfRegular(OpenWithoutLinksByWalk(drive.get(), relative, open_flags), flags);
}

void WalkFoldersForNoLinkOpenForTesting(bool walk) { g_walk_folders.store(walk); }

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

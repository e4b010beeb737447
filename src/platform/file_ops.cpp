/*
 * Carries out file operations on environment paths after mapping them to host paths, and turns
 * errno into Windows errors. CopyFile and ReplaceHostFile write a temporary file in full, fsync it
 * and rename it over the target, so the target holds either the old contents or the complete new
 * ones. Files created here go to the invoking user when running as root on someone's behalf.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "platform/env_root.h"
#include "platform/paths.h"
#include "platform/no_follow_file.h"

namespace platform {
namespace {

constexpr std::size_t kCopyBufferBytes = 1 << 16;

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops until every byte is written, retrying on EINTR and going on after short writes; a write
// that returns 0 is reported as a full disk (ENOSPC).
WinError WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return WinErrorFromErrno(n < 0 ? errno : ENOSPC, ErrnoContext::kWriteFile);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::uint32_t GetFileAttributes(WStringView path, WinError* error) {
  auto fail = [&](WinError e) {
    if (error != nullptr) *error = e;
    return INVALID_FILE_ATTRIBUTES;
  };
  const auto host = ToHostPath(path);
  if (path.empty() || !host) return fail(ERROR_INVALID_NAME);
  struct stat st{};
  // lstat rather than stat, so a link reports as a reparse point rather than as what it points to.
  if (::lstat(host->c_str(), &st) != 0) return fail(WinErrorFromErrno(errno));
  if (error != nullptr) *error = ERROR_SUCCESS;
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}

WinError CopyFile(WStringView from, WStringView to, bool fail_if_exists) {
  const auto source = ToHostPath(from);
  const auto target = ToHostPath(to);
  if (!source || !target || from.empty() || to.empty()) return ERROR_INVALID_NAME;
  // The source is opened without following a final link, and fstat on the open descriptor
  // describes exactly the file that is read.
  Fd in{OpenExistingNoFollow(*source, O_RDONLY)};
  if (in.fd < 0) return WinErrorFromErrno(errno);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return WinErrorFromErrno(errno);
  if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  struct stat existing{};
  // An existing target is only checked here and is replaced later by the rename; a directory
  // target is refused up front.
  if (::lstat(target->c_str(), &existing) == 0) {
    if (fail_if_exists) return ERROR_FILE_EXISTS;
    if (S_ISDIR(existing.st_mode)) return ERROR_ACCESS_DENIED;
  }
  std::random_device random;
  // The temporary file sits beside the target so the rename stays within one filesystem; O_EXCL
  // refuses a name that is already taken.
  const std::string temp = target->parent_path() / (".copy-" + std::to_string(random()) + ".tmp");
  // Takes the source's permission bits without setuid, setgid or sticky, and the umask still
  // applies.
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777)};
  if (out.fd < 0) return WinErrorFromErrno(errno, ErrnoContext::kCreateFile);
  std::string buffer(kCopyBufferBytes, '\0');
  WinError result = ERROR_SUCCESS;
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = WinErrorFromErrno(errno);
      break;
    }
    if (n == 0) break;
    result = WriteAll(out.fd, buffer.data(), static_cast<std::size_t>(n));
    if (result != ERROR_SUCCESS) break;
  }
  // fsync comes before rename, so a crash cannot leave the target name on a file whose data never
  // reached the disk.
  if (result == ERROR_SUCCESS && ::fsync(out.fd) != 0) result = WinErrorFromErrno(errno, ErrnoContext::kWriteFile);
  ::close(out.fd);
  out.fd = -1;
  if (result == ERROR_SUCCESS && ::rename(temp.c_str(), target->c_str()) != 0) {
    result = WinErrorFromErrno(errno, ErrnoContext::kCreateFile);
  }
  // Any failure removes the temporary file and leaves the target as it was.
  if (result != ERROR_SUCCESS) {
    ::unlink(temp.c_str());
    return result;
  }
  GiveToInvokingUser(*target);
  return ERROR_SUCCESS;
}

WinError CreateEmptyFile(WStringView path) {
  const auto host = ToHostPath(path);
  if (!host || path.empty()) return ERROR_INVALID_NAME;
  struct stat before{};
  const bool existed = ::lstat(host->c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) return ERROR_ACCESS_DENIED;
  // Opens only a regular file, without following a final link, and truncates an existing one to
  // zero bytes.
  Fd fd{OpenRegularNoFollow(*host, O_WRONLY | O_CREAT | O_TRUNC, 0644)};
  if (fd.fd < 0) return WinErrorFromErrno(errno, ErrnoContext::kCreateFile);
  // Ownership is handed over only for a file this call created; an existing file keeps its owner.
  if (!existed) GiveToInvokingUser(*host);
  return ERROR_SUCCESS;
}

WinError ReplaceHostFile(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view bytes, mode_t mode) {
  Fd out{OpenRegularNoFollow(temp, O_WRONLY | O_CREAT | O_TRUNC, mode)};
  if (out.fd < 0) return WinErrorFromErrno(errno, ErrnoContext::kCreateFile);
  // The mode of a file that was there already (a writer killed before its
  // rename left it) is the old one.
  WinError result = ::fchmod(out.fd, mode) == 0 ? ERROR_SUCCESS : WinErrorFromErrno(errno);
  if (result == ERROR_SUCCESS) result = WriteAll(out.fd, bytes.data(), bytes.size());
  if (result == ERROR_SUCCESS && ::fsync(out.fd) != 0) result = WinErrorFromErrno(errno, ErrnoContext::kWriteFile);
  ::close(out.fd);
  out.fd = -1;
  if (result == ERROR_SUCCESS && ::rename(temp.c_str(), target.c_str()) != 0) {
    result = WinErrorFromErrno(errno, ErrnoContext::kCreateFile);
  }
  if (result != ERROR_SUCCESS) ::unlink(temp.c_str());
  return result;
}

}  // namespace platform

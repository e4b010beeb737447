#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/env_root.h"

namespace platform {
namespace {
namespace fs = std::filesystem;

constexpr char kObjectsFolder[] = "named_objects";
constexpr char kGuardFile[] = ".guard";
constexpr char kLockSuffix[] = ".lock";
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";
constexpr size_t kMaxNameChars = 260;          // MAX_PATH, as Windows limits object names
constexpr size_t kMaxEncodedNameBytes = 200;   // leaves room below NAME_MAX
constexpr size_t kKeptEncodedBytes = 180;

struct Location {
  WinError error = ERROR_SUCCESS;
  std::string folder;  // host folder of the namespace
  std::string file;    // host path of the lock file
};

std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Object names may hold any character but the host's '/' and NUL; everything
// outside a plain set is written as %XX so that no name can leave its folder.
std::string EncodeName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.' || c == ' ';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.size() > kMaxEncodedNameBytes) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(Fnv1a64(name)));
    out = out.substr(0, kKeptEncodedBytes) + "~" + hash;
  }
  return out;
}

void MakeOwnerOnlyFolder(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  if (fs::create_directory(p, ec)) {
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
    GiveToInvokingUser(p);
  }
}

Location Locate(std::string_view name) {
  Location loc;
  std::string_view space = "Local";
  std::string_view bare = name;
  if (name.starts_with(kGlobalPrefix)) {
    space = "Global";
    bare.remove_prefix(kGlobalPrefix.size());
  } else if (name.starts_with(kLocalPrefix)) {
    bare.remove_prefix(kLocalPrefix.size());
  }
  if (bare.empty()) {
    loc.error = ERROR_INVALID_NAME;
    return loc;
  }
  if (name.size() > kMaxNameChars) {
    loc.error = ERROR_FILENAME_EXCED_RANGE;
    return loc;
  }
  const fs::path objects = EnvRoot() / kObjectsFolder;
  MakeOwnerOnlyFolder(objects);
  const fs::path folder = objects / std::string(space);
  MakeOwnerOnlyFolder(folder);
  loc.folder = folder.string();
  loc.file = (folder / (EncodeName(bare) + kLockSuffix)).string();
  return loc;
}

int Flock(int fd, int op) {
  int r;
  do {
    r = flock(fd, op);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Holds the namespace's guard lock for the lifetime of the object.
class NamespaceGuard {
 public:
  explicit NamespaceGuard(const std::string& folder) {
    const std::string path = folder + "/" + kGuardFile;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    struct stat st {};
    if (fstat(fd_, &st) == 0 && st.st_uid == 0) GiveToInvokingUser(path);
    if (Flock(fd_, LOCK_EX) < 0) {
      error_ = errno;
      close(fd_);
      fd_ = -1;
    }
  }
  ~NamespaceGuard() {
    if (fd_ >= 0) close(fd_);  // closing lets go of the lock
  }
  NamespaceGuard(const NamespaceGuard&) = delete;
  NamespaceGuard& operator=(const NamespaceGuard&) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

void SetError(WinError* out, WinError e) {
  if (out) *out = e;
}

}  // namespace

NamedMutexHandle::~NamedMutexHandle() { Close(); }

NamedMutexHandle::NamedMutexHandle(NamedMutexHandle&& other) noexcept { *this = std::move(other); }

NamedMutexHandle& NamedMutexHandle::operator=(NamedMutexHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void NamedMutexHandle::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  const std::string folder = fs::path(path_).parent_path().string();
  NamespaceGuard guard(folder);
  // Under the guard nobody else opens or creates: when the exclusive lock is
  // free, ours was the last handle.
  if (guard.error() == 0 && Flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path_.c_str());
  close(fd);
}

NamedMutexHandle OpenNamedMutex(std::string_view name, WinError* error) {
  Location loc = Locate(name);
  if (loc.error != ERROR_SUCCESS) {
    SetError(error, loc.error);
    return {};
  }
  NamespaceGuard guard(loc.folder);
  if (guard.error() != 0) {
    SetError(error, WinErrorFromErrno(guard.error()));
    return {};
  }
  int fd = open(loc.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SetError(error, WinErrorFromErrno(errno));
    return {};
  }
  if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: the file is left over from a holder that died.
    unlink(loc.file.c_str());
    close(fd);
    SetError(error, ERROR_FILE_NOT_FOUND);
    return {};
  }
  if (Flock(fd, LOCK_SH | LOCK_NB) < 0) {
    const int err = errno;
    close(fd);
    SetError(error, WinErrorFromErrno(err));
    return {};
  }
  SetError(error, ERROR_SUCCESS);
  return NamedMutexHandle(fd, loc.file);
}

NamedMutexHandle CreateNamedMutex(std::string_view name, const SECURITY_ATTRIBUTES* attributes,
                                  bool* already_existed, WinError* error) {
  if (already_existed) *already_existed = false;
  Location loc = Locate(name);
  if (loc.error != ERROR_SUCCESS) {
    SetError(error, loc.error);
    return {};
  }
  NamespaceGuard guard(loc.folder);
  if (guard.error() != 0) {
    SetError(error, WinErrorFromErrno(guard.error()));
    return {};
  }
  int fd = open(loc.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, ObjectFileMode(attributes));
  if (fd < 0) {
    SetError(error, WinErrorFromErrno(errno));
    return {};
  }
  const bool existed = Flock(fd, LOCK_EX | LOCK_NB) < 0;
  // New (or left over by a holder that died): it takes this creator's
  // security.
  if (!existed) ApplySecurityAttributes(attributes, fd);
  // Under the guard the switch to the shared lock cannot be overtaken.
  if (Flock(fd, LOCK_SH | LOCK_NB) < 0) {
    const int err = errno;
    close(fd);
    SetError(error, WinErrorFromErrno(err));
    return {};
  }
  if (already_existed) *already_existed = existed;
  SetError(error, existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return NamedMutexHandle(fd, loc.file);
}

}  // namespace platform

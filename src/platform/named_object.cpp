#include "platform/named_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "platform/env_root.h"
#include "platform/win_error.h"

namespace platform {
namespace {


// POSIX allows NAME_MAX (255) bytes after the slash; keep a margin.
constexpr std::size_t kMaxPosixNameBytes = 240;
constexpr std::size_t kKeptNameBytesWhenHashed = 160;

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(std::uint64_t v, int digits) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf + 16 - digits);
}

// '/' is the only byte a POSIX name cannot hold; '%' is escaped so that the
// escaping stays unambiguous, control bytes so that listings stay readable.
std::string EscapeName(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (unsigned char c : utf8) {
    if (c == '/' || c == '%' || c < 0x20) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* KindTag(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kFileMapping: return "map";
    case ObjectKind::kMutex: return "mtx";
    case ObjectKind::kSemaphore: return "sem";
  }
  return "obj";
}

DWORD ErrorFromErrno(int e) { return WinErrorFromErrno(e, ErrnoContext::kNamedObject); }

int FlockNoIntr(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Serialises the open and close steps of every named object of one
// environment (the first-user and last-user decisions must not interleave).
class GuardLock {
 public:
  explicit GuardLock(const std::string& path, bool create) {
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd_ >= 0) FlockNoIntr(fd_, LOCK_EX);
  }
  ~GuardLock() {
    if (fd_ >= 0) close(fd_);
  }
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string GuardPath() {
  const auto path = EnvSubdir("objects") / "guard.lock";
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  std::string p = path.string();
  if (!existed) {
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      GiveToInvokingUser(path);
    }
  }
  return p;
}

// Shared memory lives in a folder every user can write to: an object that
// someone else created, or opened up to others, is not ours to use.
bool OwnedByUs(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  const bool owner = st.st_uid == geteuid() || st.st_uid == GetInvokingUser().uid;
  return owner && (st.st_mode & 077) == 0;
}

struct ParsedName {
  bool global = false;
  std::string object;
};

ParsedName ParseName(WStringView name) {
  static constexpr std::u16string_view kGlobal = u"Global\\";
  static constexpr std::u16string_view kLocal = u"Local\\";
  ParsedName p;
  if (name.substr(0, kGlobal.size()) == kGlobal) {
    p.global = true;
    name.remove_prefix(kGlobal.size());
  } else if (name.substr(0, kLocal.size()) == kLocal) {
    name.remove_prefix(kLocal.size());
  }
  p.object = ToUtf8(name);
  return p;
}

}  // namespace

std::string PosixObjectPrefix() {
  std::string prefix = "pelrin.";
  prefix += Hex(Fnv1a(EnvRoot().string()), 12);
  prefix += '.';
  return prefix;
}

std::string PosixObjectName(ObjectKind kind, WStringView windows_name) {
  const ParsedName parsed = ParseName(windows_name);
  std::string name = "/";
  name += PosixObjectPrefix();
  if (parsed.global) {
    name += 'g';
  } else {
    name += 'u';
    name += std::to_string(GetInvokingUser().uid);
  }
  name += '.';
  name += KindTag(kind);
  name += '.';
  std::string escaped = EscapeName(parsed.object);
  if (name.size() + escaped.size() > kMaxPosixNameBytes) {
    const std::uint64_t h = Fnv1a(escaped);
    escaped.resize(kKeptNameBytesWhenHashed);
    escaped += '~';
    escaped += Hex(h, 16);
  }
  name += escaped;
  return name;
}

std::shared_ptr<NamedObject> NamedObject::CreateOrOpen(ObjectKind kind, WStringView name,
                                                       std::size_t size,
                                                       const SECURITY_ATTRIBUTES* attributes,
                                                       const InitFn& init,
                                                       bool* existed, DWORD* error) {
  *existed = false;
  *error = 0;
  if (name.empty() || size == 0) {
    *error = name.empty() ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  return Acquire(kind, name, size, attributes, &init, existed, error);
}

std::shared_ptr<NamedObject> NamedObject::OpenExisting(ObjectKind kind, WStringView name, DWORD* error) {
  *error = 0;
  if (name.empty()) {
    *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  bool existed = false;
  return Acquire(kind, name, 0, nullptr, nullptr, &existed, error);
}

std::shared_ptr<NamedObject> NamedObject::Acquire(ObjectKind kind, WStringView name, std::size_t size,
                                                  const SECURITY_ATTRIBUTES* attributes, const InitFn* init,
                                                  bool* existed, DWORD* error) {
  const bool create = init != nullptr;
  std::shared_ptr<NamedObject> obj(new NamedObject());
  obj->posix_name_ = PosixObjectName(kind, name);
  const std::string guard_path = GuardPath();
  GuardLock guard(guard_path, true);
  if (!guard.held()) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  obj->fd_ = shm_open(obj->posix_name_.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (obj->fd_ < 0) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  if (!OwnedByUs(obj->fd_)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (FlockNoIntr(obj->fd_, LOCK_EX | LOCK_NB) == 0) {
    if (!create) {
      // Left by users that all died: as good as absent.
      shm_unlink(obj->posix_name_.c_str());
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    // No other user: whatever content is there was left by users that all
    // died; start from zero.
    if (ftruncate(obj->fd_, 0) != 0 || ftruncate(obj->fd_, static_cast<off_t>(size)) != 0) {
      *error = ErrorFromErrno(errno);
      shm_unlink(obj->posix_name_.c_str());
      return nullptr;
    }
    [[maybe_unused]] int r = fchmod(obj->fd_, 0600);
    const InvokingUser& user = GetInvokingUser();
    if (user.on_behalf) r = fchown(obj->fd_, user.uid, user.gid);
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr &&
        attributes->lpSecurityDescriptor->owner_only) {
      ApplySecurityAttributes(attributes, obj->fd_);
    }
    obj->size_ = size;
  } else {
    *existed = true;
    struct stat st {};
    if (fstat(obj->fd_, &st) != 0 || st.st_size <= 0) {
      *error = ErrorFromErrno(errno);
      return nullptr;
    }
    obj->size_ = static_cast<std::size_t>(st.st_size);
  }
  void* mem = mmap(nullptr, obj->size_, PROT_READ | PROT_WRITE, MAP_SHARED, obj->fd_, 0);
  if (mem == MAP_FAILED) {
    *error = ErrorFromErrno(errno);
    if (!*existed) shm_unlink(obj->posix_name_.c_str());
    return nullptr;
  }
  obj->memory_ = mem;
  if (!*existed && *init && !(*init)(mem, obj->size_)) {
    *error = ERROR_GEN_FAILURE;
    shm_unlink(obj->posix_name_.c_str());
    return nullptr;
  }
  // Converting the exclusive lock is not atomic, which is why the guard is
  // held: nobody else can open or close meanwhile.
  FlockNoIntr(obj->fd_, LOCK_SH);
  obj->guard_path_ = guard_path;
  return obj;
}

NamedObject::~NamedObject() {
  // The guard file exists since the object was opened; it is not created
  // again here, because this may run late in process exit.
  GuardLock guard(guard_path_, false);
  if (memory_ != nullptr) munmap(memory_, size_);
  if (fd_ >= 0) {
    if (!guard_path_.empty() && FlockNoIntr(fd_, LOCK_EX | LOCK_NB) == 0) {
      shm_unlink(posix_name_.c_str());
    }
    close(fd_);
  }
}

}  // namespace platform

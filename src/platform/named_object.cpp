#include "platform/named_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/env_root.h"
#include "platform/file_lock.h"
#include "platform/no_follow_file.h"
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

// SipHash-2-4: a keyed hash, so that nobody without the key can work out
// the name of an object from its Windows name.
using NameKey = std::array<std::uint8_t, 16>;

std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t LoadLe64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t SipHash24(const NameKey& key, std::string_view text) {
  const std::uint64_t k0 = LoadLe64(key.data()), k1 = LoadLe64(key.data() + 8);
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t m = LoadLe64(in + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(in[i + j]) << (8 * j);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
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

// How long an open or close waits for the guard. Its holders keep it for
// a few file operations; one that keeps it longer is stopped or hung, and
// is not waited for.
constexpr std::chrono::milliseconds kGuardWaitLimitMs{5000};

// Serialises the open and close steps of every named object of one
// environment (the first-user and last-user decisions must not interleave).
// Not held (errno tells why) when the guard file could not be opened or its
// lock not taken within kGuardWaitLimitMs.
class GuardLock {
 public:
  explicit GuardLock(const std::string& path, bool create) {
    fd_ = create ? OpenRegularNoFollow(path, O_RDWR | O_CREAT, 0600) : OpenExistingNoFollow(path, O_RDWR);
    if (fd_ < 0) return;
    if (!LockFileBy(fd_, std::chrono::steady_clock::now() + kGuardWaitLimitMs)) {
      const int lock_errno = errno;
      close(fd_);
      fd_ = -1;
      errno = lock_errno;
    }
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
    const int fd = OpenRegularNoFollow(path, O_RDWR | O_CREAT, 0600);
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


// Objects nobody holds are left behind by processes that all died; on
// Windows they would be gone. Removed once per process and folder, on the
// first open, under the guard (nobody opens or closes meanwhile).
void SweepUnheldObjectsOnce(int folder_fd, const std::string& folder) {
  static std::mutex mu;
  static std::set<std::string>* swept = new std::set<std::string>();
  {
    std::lock_guard lock(mu);
    if (!swept->insert(folder).second) return;
  }
  const int list_fd = dup(folder_fd);
  if (list_fd < 0) return;
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    close(list_fd);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const int fd = openat(folder_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (OwnedByUs(fd) && FlockNoIntr(fd, LOCK_EX | LOCK_NB) == 0) unlinkat(folder_fd, name.c_str(), 0);
    close(fd);
  }
  closedir(dir);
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


constexpr const char* kNameKeyFile = "names.key";

bool ReadKeyFile(const std::filesystem::path& path, NameKey* key) {
  const int fd = OpenExistingNoFollow(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
            (st.st_uid == geteuid() || st.st_uid == GetInvokingUser().uid) &&
            st.st_size == static_cast<off_t>(key->size()) &&
            read(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size());
  close(fd);
  return ok;
}

// The random key of an environment's object names: made once, kept
// owner-only in the root's objects folder. Published with link() so that
// concurrent first users all end up reading the same complete file.
NameKey LoadOrMakeNameKey(const std::filesystem::path& root) {
  const std::filesystem::path dir = EnvSubdir("objects");
  (void)root;
  const std::filesystem::path path = dir / kNameKeyFile;
  NameKey key{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (ReadKeyFile(path, &key)) return key;
    NameKey fresh{};
    std::size_t got = 0;
    while (got < fresh.size()) {
      const ssize_t n = getrandom(fresh.data() + got, fresh.size() - got, 0);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    const std::filesystem::path temp = dir / (std::string(kNameKeyFile) + "." + std::to_string(getpid()));
    const int fd = OpenRegularNoFollow(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) break;
    const bool written = write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size());
    close(fd);
    GiveToInvokingUser(temp);
    if (written && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      // A key file that is unreadable for us (bad mode or owner) is replaced.
      std::filesystem::path p = path;
      if (!ReadKeyFile(p, &key)) rename(temp.c_str(), path.c_str());
    }
    unlink(temp.c_str());
  }
  if (ReadKeyFile(path, &key)) return key;
  std::fprintf(stderr, "named objects: no name key in %s\n", dir.c_str());
  return NameKey{};
}

// The key as this process last read it, with the identity of the file it
// came from: a key made anew by another process (see RotateNameKey) is read
// again.
struct CachedKey {
  NameKey key{};
  struct stat file {};
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_size == b.st_size;
}

std::mutex& KeysMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::map<std::string, CachedKey>& Keys() {
  static auto* keys = new std::map<std::string, CachedKey>();
  return *keys;
}

std::filesystem::path KeyPath() { return EnvSubdir("objects") / kNameKeyFile; }

NameKey NameKeyOf(const std::filesystem::path& root) {
  std::lock_guard lock(KeysMutex());
  const std::filesystem::path path = root / "objects" / kNameKeyFile;
  struct stat now {};
  const bool exists = stat(path.c_str(), &now) == 0;
  auto it = Keys().find(root.string());
  if (it != Keys().end() && exists && SameFile(it->second.file, now)) return it->second.key;
  CachedKey fresh;
  for (int attempt = 0; attempt < 3; ++attempt) {
    stat(path.c_str(), &fresh.file);
    fresh.key = LoadOrMakeNameKey(root);
    struct stat after {};
    // Read from the file that was looked at: not replaced in between.
    if (stat(path.c_str(), &after) == 0 && SameFile(fresh.file, after)) break;
    fresh.file = after;
  }
  Keys()[root.string()] = fresh;
  return fresh.key;
}

// Another user made the object folder of `stale` first. Under the guard:
// when another process already made a new key, that one is used; otherwise
// a new key (and so a new folder name) replaces it. Nobody of this
// environment can be using the old folder: it is removed only when empty.
void RotateNameKey(const std::filesystem::path& root, const NameKey& stale) {
  NameKey on_disk{};
  if (ReadKeyFile(KeyPath(), &on_disk) && on_disk != stale) return;
  NameKey fresh{};
  std::size_t got = 0;
  while (got < fresh.size()) {
    const ssize_t n = getrandom(fresh.data() + got, fresh.size() - got, 0);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  const std::filesystem::path path = KeyPath();
  const std::filesystem::path temp = path.string() + ".new." + std::to_string(getpid());
  const int fd = OpenRegularNoFollow(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  const bool written = write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size());
  close(fd);
  GiveToInvokingUser(temp);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
  std::lock_guard lock(KeysMutex());
  Keys().erase(root.string());
}

constexpr const char* kSharedMemoryDir = "/dev/shm";

std::string FolderName(const NameKey& key, const std::filesystem::path& root) {
  return "pelrin." + Hex(SipHash24(key, root.string()), 12);
}

// The folder is ours only as a real directory of ours that nobody else may
// enter.
bool FolderIsOurs(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const bool owner = st.st_uid == geteuid() || st.st_uid == GetInvokingUser().uid;
  return owner && (st.st_mode & 077) == 0;
}

// Opens (with `create`, makes) the environment's object folder under the
// guard; -1 with errno on failure (ENOENT: no folder, so no object).
int OpenObjectFolder(bool create, std::string* folder, NameKey* key_used) {
  const std::filesystem::path root = EnvRoot();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const NameKey key = NameKeyOf(root);
    *key_used = key;
    *folder = std::string(kSharedMemoryDir) + "/" + FolderName(key, root);
    int fd = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (!create) return -1;
      if (mkdir(folder->c_str(), 0700) == 0) {
        GiveToInvokingUser(*folder);
      } else if (errno != EEXIST) {
        return -1;
      }
      fd = open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd >= 0 && FolderIsOurs(fd)) return fd;
    if (fd >= 0) close(fd);
    // Not ours (another user's, open to others, not a directory): someone
    // who saw the name made it first. New names, in a folder of our own.
    std::fprintf(stderr, "named objects: %s is not ours, the objects get new names\n", folder->c_str());
    RotateNameKey(root, key);
  }
  errno = EACCES;
  return -1;
}

}  // namespace

std::filesystem::path ObjectFolder() {
  const std::filesystem::path root = EnvRoot();
  return std::filesystem::path(kSharedMemoryDir) / FolderName(NameKeyOf(root), root);
}

std::filesystem::path ObjectFolderOf(const std::filesystem::path& root) {
  // As EnvRoot names the root, which the folder's name is a hash of.
  std::error_code ec;
  std::filesystem::path named = std::filesystem::absolute(root, ec);
  if (ec) named = root;
  named = named.lexically_normal();
  if (!named.has_filename() && named.has_parent_path()) named = named.parent_path();
  // The key's owner is not checked: the folder is looked up, not trusted.
  const int fd = OpenExistingNoFollow(named / "objects" / kNameKeyFile, O_RDONLY);
  if (fd < 0) return {};
  NameKey key{};
  struct stat st {};
  const bool read_whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_size == static_cast<off_t>(key.size()) &&
                          read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  close(fd);
  if (!read_whole) return {};
  return std::filesystem::path(kSharedMemoryDir) / FolderName(key, named);
}

namespace {

std::string ObjectFileName(const NameKey& key, ObjectKind kind, WStringView windows_name) {
  const ParsedName parsed = ParseName(windows_name);
  std::string scope;
  if (parsed.global) {
    scope = "g";
  } else {
    scope = 'u' + std::to_string(GetInvokingUser().uid);
  }
  std::string escaped = EscapeName(parsed.object);
  // The keyed tag makes the name of an object that does not exist yet
  // unguessable for other users, who could otherwise create it first.
  std::string tagged = scope + '.' + KindTag(kind) + '.';
  const std::uint64_t tag = SipHash24(key, tagged + escaped);
  std::string name = tagged + Hex(tag, 16) + '.';
  if (name.size() + escaped.size() > kMaxPosixNameBytes) {
    const std::uint64_t h = Fnv1a(escaped);
    escaped.resize(kKeptNameBytesWhenHashed);
    escaped += '~';
    escaped += Hex(h, 16);
  }
  name += escaped;
  return name;
}

}  // namespace

std::string PosixObjectName(ObjectKind kind, WStringView windows_name) {
  return ObjectFileName(NameKeyOf(EnvRoot()), kind, windows_name);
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
  const std::string guard_path = GuardPath();
  GuardLock guard(guard_path, true);
  if (!guard.held()) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  std::string folder;
  NameKey key{};
  const int folder_fd = OpenObjectFolder(create, &folder, &key);
  if (folder_fd < 0) {
    *error = ErrorFromErrno(errno);
    return nullptr;
  }
  // Named with the key the folder was found with.
  obj->posix_name_ = ObjectFileName(key, kind, name);
  SweepUnheldObjectsOnce(folder_fd, folder);
  obj->fd_ = openat(folder_fd, obj->posix_name_.c_str(),
                    O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  const int open_errno = errno;
  close(folder_fd);
  obj->path_ = folder + "/" + obj->posix_name_;
  obj->folder_ = folder;
  if (obj->fd_ < 0) {
    rmdir(folder.c_str());  // emptied by the sweep, perhaps
    *error = ErrorFromErrno(open_errno);
    return nullptr;
  }
  if (!OwnedByUs(obj->fd_)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (FlockNoIntr(obj->fd_, LOCK_EX | LOCK_NB) == 0) {
    if (!create) {
      // Left by users that all died: as good as absent.
      obj->Unlink();
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    // No other user: whatever content is there was left by users that all
    // died; start from zero.
    if (ftruncate(obj->fd_, 0) != 0 || ftruncate(obj->fd_, static_cast<off_t>(size)) != 0) {
      *error = ErrorFromErrno(errno);
      obj->Unlink();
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
    if (!*existed) obj->Unlink();
    return nullptr;
  }
  obj->memory_ = mem;
  if (!*existed && *init && !(*init)(mem, obj->size_)) {
    *error = ERROR_GEN_FAILURE;
    obj->Unlink();
    return nullptr;
  }
  // Converting the exclusive lock is not atomic, which is why the guard is
  // held: nobody else can open or close meanwhile.
  FlockNoIntr(obj->fd_, LOCK_SH);
  obj->guard_path_ = guard_path;
  return obj;
}

void NamedObject::Unlink() {
  unlink(path_.c_str());
  // The folder goes with the last object; it fails while others are in it.
  rmdir(folder_.c_str());
}

NamedObject::~NamedObject() {
  // The guard file exists since the object was opened; it is not created
  // again here, because this may run late in process exit.
  // Without the guard an opener may be between finding the file and
  // locking it: the file is then left for the next first open's sweep.
  GuardLock guard(guard_path_, false);
  if (memory_ != nullptr) munmap(memory_, size_);
  if (fd_ >= 0) {
    if (guard.held() && FlockNoIntr(fd_, LOCK_EX | LOCK_NB) == 0) Unlink();
    close(fd_);
  }
}

}  // namespace platform

#pragma once
// Named kernel objects of the Windows environment on POSIX shared memory.
//
// A Windows object name "Global\X" lives in the machine-wide namespace of the
// environment, "Local\X" and a plain "X" in the namespace of the user the
// program runs for. Each object is one file in the environment's object
// folder on the shared-memory file system (/dev/shm/pelrin.<hash>), whose
// name holds the namespace, the object kind and X itself apart from escaping
// the one character a file name cannot hold ('/'). The folder is owner-only:
// other users can neither create nor list objects in it.
// The folder's name is a hash of the environment root keyed with a random
// value made once per environment and kept owner-only in the root's objects
// folder ("names.key"), so other users cannot work it out beforehand. The
// folder goes away with its last object, so someone who saw its name could
// make it first later: a folder under that name that is not ours (another
// owner, open to others, not a directory) makes the environment take a new
// key, and with it a new folder, instead of failing.
//
// Lifetime is Windows-like: every process that has an object open holds a
// shared flock on it. Whoever finds no other holder when opening is the
// first user and starts the object from zero (this is also how a run after a
// crash of every user starts clean); whoever finds no other holder when
// closing is the last user and unlinks it. Opening and closing are
// serialised per environment by a lock file in the environment root. The
// first open of a process also removes every object of the environment that
// nobody holds (left by processes that all died). Objects of other
// environments are left alone.
//
// Objects are always created owner-only (0600), whatever the security
// attributes say; when running as root on behalf of a user they (and the
// folder) belong to that user, and attributes may name another owner.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/last_error.h"
#include "platform/security.h"
#include "platform/wide.h"

namespace platform {

enum class ObjectKind { kFileMapping, kMutex, kSemaphore };

// The file name, inside the object folder, of a Windows object name.
std::string PosixObjectName(ObjectKind kind, WStringView windows_name);

// The current environment's object folder (it exists while any object of
// the environment does).
std::filesystem::path ObjectFolder();

// The object folder of the environment at `root` (named as PELRIN_WINROOT
// names it), whoever's it is; empty when that environment has no name key,
// so never had an object. Reads only: makes neither key nor folder. For
// whoever removes an environment, whose objects would otherwise stay in
// shared memory after its key is gone. Any thread.
std::filesystem::path ObjectFolderOf(const std::filesystem::path& root);

// One process's open of a named object. Thread-safe to share; the object is
// closed (and unlinked when this was its last user anywhere) when the last
// reference goes away.
class NamedObject {
 public:
  // Called on a fresh object, before anyone else can open it, with its
  // zero-filled memory. Returns false when the object cannot be set up.
  using InitFn = std::function<bool(void* memory, std::size_t size)>;

  // Creates the object with `size` bytes or opens the existing one (whose
  // size stays what it is). `existed` tells which. Null on failure, with the
  // Windows error code in `error`.
  [[nodiscard]] static std::shared_ptr<NamedObject> CreateOrOpen(ObjectKind kind, WStringView name,
                                                   std::size_t size,
                                                   const SECURITY_ATTRIBUTES* attributes,
                                                   const InitFn& init,
                                                   bool* existed, DWORD* error);
  // Opens the object only when some process holds it (OpenMutex and the
  // like): null with ERROR_FILE_NOT_FOUND when nobody does, or with another
  // Windows error code in `error`. A leftover of holders that all died is
  // removed on the way.
  [[nodiscard]] static std::shared_ptr<NamedObject> OpenExisting(ObjectKind kind, WStringView name, DWORD* error);
  ~NamedObject();
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }
  // The whole object mapped into this process.
  void* memory() const { return memory_; }

 private:
  NamedObject() = default;
  // Both opens under the environment's guard; `init` null means open only.
  static std::shared_ptr<NamedObject> Acquire(ObjectKind kind, WStringView name, std::size_t size,
                                              const SECURITY_ATTRIBUTES* attributes, const InitFn* init,
                                              bool* existed, DWORD* error);
  // Removes the object's file, and the folder when it was the last one.
  void Unlink();
  std::string posix_name_;
  std::string path_;    // folder + "/" + posix_name_
  std::string folder_;
  std::string guard_path_;  // empty until the object is fully set up
  int fd_ = -1;
  std::size_t size_ = 0;
  void* memory_ = nullptr;
};

}  // namespace platform

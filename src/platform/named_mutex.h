#pragma once
// Named mutexes shared between processes, as Windows names them: a name
// starting with "Global\" lives in the machine-wide namespace of the
// environment, one starting with "Local\" (or with no prefix) in the
// session's; names compare with regard to case.
//
// Each mutex is a lock file under the environment root's "named_objects"
// folder that every open handle holds with a shared flock. The mutex exists
// exactly as long as some process holds a handle: the last close removes the
// file, and a holder that dies (even by SIGKILL) lets go of it with its
// descriptors, so a mutex abandoned that way is gone rather than locked
// forever. Opening, creating and closing are serialised per namespace by a
// short exclusive flock on the namespace's guard file.
//
// A mutex's file gets the mode and owner of the security attributes it is
// created with (owner-only, and the invoking user's when running as root on
// behalf of one); the namespace folders and guard files are owner-only and
// the invoking user's. Handles are move-only; one handle is used by one
// thread at a time.
#include <string>
#include <string_view>

#include "platform/security.h"
#include "platform/win_error.h"

namespace platform {

class NamedMutexHandle {
 public:
  NamedMutexHandle() = default;
  ~NamedMutexHandle();
  NamedMutexHandle(NamedMutexHandle&& other) noexcept;
  NamedMutexHandle& operator=(NamedMutexHandle&& other) noexcept;
  NamedMutexHandle(const NamedMutexHandle&) = delete;
  NamedMutexHandle& operator=(const NamedMutexHandle&) = delete;

  explicit operator bool() const { return fd_ >= 0; }

  // CloseHandle: when this was the last handle of the mutex in any process,
  // the mutex disappears.
  void Close();

 private:
  friend NamedMutexHandle OpenNamedMutex(std::string_view, WinError*);
  friend NamedMutexHandle CreateNamedMutex(std::string_view, const SECURITY_ATTRIBUTES*, bool*, WinError*);
  NamedMutexHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;  // host path of the lock file
};

// OpenMutexA: a handle when a mutex of that name exists, else an empty handle
// with ERROR_FILE_NOT_FOUND (or ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, ...)
// in `error`.
NamedMutexHandle OpenNamedMutex(std::string_view name, WinError* error);

// CreateMutexA: opens the mutex, creating it with `attributes` (null: the
// default security) when it does not exist; `already_existed` tells which.
// On failure an empty handle and the reason in `error`.
NamedMutexHandle CreateNamedMutex(std::string_view name, const SECURITY_ATTRIBUTES* attributes,
                                  bool* already_existed, WinError* error);

// The same with the default security (no attributes).
inline NamedMutexHandle CreateNamedMutex(std::string_view name, bool* already_existed, WinError* error) {
  return CreateNamedMutex(name, nullptr, already_existed, error);
}

}  // namespace platform

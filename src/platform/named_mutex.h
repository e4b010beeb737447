#pragma once
// Narrow-name handles of the named mutexes of sync.h, for callers that only
// mark their presence by holding a mutex (OpenMutexA/CreateMutexA). They
// are the same objects as CreateMutexW/OpenMutexW give: one name, one
// mutex, whichever API opens it, so a second open through either reports
// ERROR_ALREADY_EXISTS. Names, namespaces ("Global\", "Local\"), lifetime
// (the last handle in any process removes the mutex; a holder that dies,
// even by SIGKILL, lets go of it) and owner-only security are those of
// named_object.h.
//
// The mutexes created here are not owned by the creator: holding the handle
// is the mark, and nothing waits on them.
//
// Handles are move-only; one handle is used by one thread at a time.
#include <string_view>

#include "platform/security.h"
#include "platform/sync.h"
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

  explicit operator bool() const { return handle_ != nullptr; }

  // CloseHandle: when this was the last handle of the mutex in any process,
  // the mutex disappears.
  void Close();

 private:
  friend NamedMutexHandle OpenNamedMutex(std::string_view, WinError*);
  friend NamedMutexHandle CreateNamedMutex(std::string_view, const SECURITY_ATTRIBUTES*, bool*, WinError*);
  explicit NamedMutexHandle(KernelHandle handle) : handle_(handle) {}

  KernelHandle handle_ = nullptr;
};

// OpenMutexA: a handle when a mutex of that name exists, else an empty handle
// with ERROR_FILE_NOT_FOUND (or ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, ...)
// in `error`.
[[nodiscard]] NamedMutexHandle OpenNamedMutex(std::string_view name, WinError* error);

// CreateMutexA: opens the mutex, creating it with `attributes` (null: the
// default security) when it does not exist; `already_existed` tells which
// (and `error` is then ERROR_ALREADY_EXISTS). On failure an empty handle and
// the reason in `error`.
[[nodiscard]] NamedMutexHandle CreateNamedMutex(std::string_view name, const SECURITY_ATTRIBUTES* attributes,
                                                bool* already_existed, WinError* error);

// The same with the default security (no attributes).
[[nodiscard]] inline NamedMutexHandle CreateNamedMutex(std::string_view name, bool* already_existed,
                                                       WinError* error) {
  return CreateNamedMutex(name, nullptr, already_existed, error);
}

}  // namespace platform

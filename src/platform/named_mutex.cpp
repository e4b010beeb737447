/*
 * Opens and creates named mutexes by UTF-8 name through the wide-name calls, and stores the
 * outcome in an optional WinError. Each kernel handle goes into a move-only NamedMutexHandle,
 * which releases it with CloseHandle on Close or destruction.
 */
#include "platform/named_mutex.h"

#include <utility>

#include "platform/last_error.h"
#include "platform/wide.h"

namespace platform {
namespace {

void SetError(WinError* out, WinError e) {
  if (out) *out = e;
}

}  // namespace

NamedMutexHandle::~NamedMutexHandle() { Close(); }

NamedMutexHandle::NamedMutexHandle(NamedMutexHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

NamedMutexHandle& NamedMutexHandle::operator=(NamedMutexHandle&& other) noexcept {
  if (this != &other) {
    Close();
    // The moved-from handle is left null, so only one object ever closes the kernel handle.
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void NamedMutexHandle::Close() {
  if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
}

NamedMutexHandle OpenNamedMutex(std::string_view name, WinError* error) {
  KernelHandle handle = OpenMutexW(MUTEX_ALL_ACCESS, false, FromUtf8(name));
  SetError(error, handle ? ERROR_SUCCESS : GetLastError());
  return NamedMutexHandle(handle);
}

NamedMutexHandle CreateNamedMutex(std::string_view name, const SECURITY_ATTRIBUTES* attributes,
                                  bool* already_existed, WinError* error) {
  KernelHandle handle = CreateMutexW(attributes, false, FromUtf8(name));
  // This is read right after the call, because a successful open of an existing mutex reports
  // ERROR_ALREADY_EXISTS here.
  const WinError last = GetLastError();
  if (already_existed) *already_existed = handle != nullptr && last == ERROR_ALREADY_EXISTS;
  SetError(error, last);
  return NamedMutexHandle(handle);
}

}  // namespace platform

#pragma once
// Named mutexes and semaphores with Windows semantics, shared by processes
// of one environment (see named_object.h for names, namespaces, lifetime
// and what the security attributes may change; null is default security).
//
// Mutexes are recursive and owned by a thread; when the owning thread or
// its process dies (even by SIGKILL) the next waiter gets WAIT_ABANDONED and
// owns the mutex. Semaphores count up to their maximum. Every call is
// thread-safe; a handle must not be used after CloseHandle.
#include <cstdint>

#include "platform/last_error.h"
#include "platform/security.h"
#include "platform/wide.h"
#include "platform/win_error.h"  // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, WAIT_FAILED, INFINITE

namespace platform {

struct KernelObject;
// A handle of a named mutex, semaphore or file mapping; null is no handle.
using KernelHandle = KernelObject*;

// CreateMutexW: creates the named mutex or opens the existing one (then the
// last error is ERROR_ALREADY_EXISTS and `initial_owner` is ignored). Null
// on failure, with the last error set.
[[nodiscard]] KernelHandle CreateMutexW(const SECURITY_ATTRIBUTES* attributes, bool initial_owner,
                          WStringView name);
// Access right of OpenMutexW that asks for everything (the only one kept
// apart: every open of an owner-only object gets full access).
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// OpenMutexW: opens the named mutex when some process holds a handle of it;
// null with ERROR_FILE_NOT_FOUND when none does (or another error).
// `desired_access` and `inherit_handle` are accepted for the call's shape.
[[nodiscard]] KernelHandle OpenMutexW(DWORD desired_access, bool inherit_handle, WStringView name);
// ReleaseMutex: gives up one level of ownership; false (ERROR_NOT_OWNER)
// when the calling thread does not own the mutex.
bool ReleaseMutex(KernelHandle mutex);

// CreateSemaphoreW: creates the named semaphore or opens the existing one
// (then ERROR_ALREADY_EXISTS, and the counts given here are ignored).
[[nodiscard]] KernelHandle CreateSemaphoreW(const SECURITY_ATTRIBUTES* attributes, std::int32_t initial_count,
                              std::int32_t maximum_count, WStringView name);
// ReleaseSemaphore: adds `release_count`; false (ERROR_TOO_MANY_POSTS) when
// that would pass the maximum. `previous_count` may be null.
bool ReleaseSemaphore(KernelHandle semaphore, std::int32_t release_count,
                      std::int32_t* previous_count);

// WaitForSingleObject on a mutex or semaphore: WAIT_OBJECT_0, WAIT_ABANDONED
// (mutex of a dead owner, now owned by the caller), WAIT_TIMEOUT or
// WAIT_FAILED. `timeout_ms` INFINITE waits without limit, 0 only tests.
DWORD WaitForSingleObject(KernelHandle handle, DWORD timeout_ms);

// SignalObjectAndWait: releases `to_signal` (a mutex once, or a semaphore
// by one) and waits on `to_wait`. WAIT_FAILED when the release fails.
DWORD SignalObjectAndWait(KernelHandle to_signal, KernelHandle to_wait, DWORD timeout_ms,
                          bool alertable);

// CloseHandle of a mutex, semaphore or file mapping. The object goes away
// when its last handle and view in every process are gone.
bool CloseHandle(KernelHandle handle);

// SwitchToThread: offers the rest of the time slice to another thread.
bool SwitchToThread();

// One processor spin-wait hint (the pause instruction).
inline void YieldProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

}  // namespace platform

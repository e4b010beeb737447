/*
 * Implements named mutexes and semaphores as small blocks in shared memory from NamedObject: a
 * process-shared robust recursive pthread mutex, or a process-shared sem_t plus its maximum.
 * Create calls go through OpenSyncObject, which hands an init callback to
 * NamedObject::CreateOrOpen and then checks the block's size and leading magic word. Each handle
 * is a heap KernelObject holding the kind and the object, and MutexOf or SemaphoreOf turns a
 * handle back into its block only when the kind matches. Waits turn pthread and semaphore results
 * into WAIT_* codes, and timed waits measure against a CLOCK_MONOTONIC deadline.
 */
#include "platform/sync.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include "platform/kernel_object.h"
#include "platform/win_error.h"

namespace platform {
namespace {


constexpr std::uint32_t kMutexMagic = 0x584d4c50;      // "PLMX"
constexpr std::uint32_t kSemaphoreMagic = 0x4d534c50;  // "PLSM"

// The magic word comes first in both layouts, so OpenSyncObject can read the first uint32_t of
// either kind before it knows the layout.
struct MutexBlock {
  std::uint32_t magic;
  std::uint32_t reserved;
  pthread_mutex_t mutex;
};

struct SemaphoreBlock {
  std::uint32_t magic;
  std::int32_t maximum;
  sem_t semaphore;
};

// Process-shared lets other processes that map the block lock it. Robust makes the death of the
// holder surface as EOWNERDEAD. Recursive gives Windows re-entrant ownership. The attributes are
// destroyed on both paths, and the magic is written last, so a block whose setup failed never
// passes the magic check.
bool InitMutex(void* memory, bool initial_owner) {
  auto* block = static_cast<MutexBlock*>(memory);
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(&block->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) return false;
  // With initial_owner set, the creating thread takes the lock before the block is marked valid.
  if (initial_owner && pthread_mutex_lock(&block->mutex) != 0) return false;
  block->magic = kMutexMagic;
  return true;
}

// The middle argument 1 makes the semaphore shared between processes. sem_t has no limit of its
// own, so the maximum is stored beside it for ReleaseSemaphore.
bool InitSemaphore(void* memory, std::int32_t initial, std::int32_t maximum) {
  auto* block = static_cast<SemaphoreBlock*>(memory);
  if (sem_init(&block->semaphore, 1, static_cast<unsigned>(initial)) != 0) return false;
  block->maximum = maximum;
  block->magic = kSemaphoreMagic;
  return true;
}

// The last error becomes ERROR_ALREADY_EXISTS when the name was already in use and 0 otherwise, as
// the Windows create calls report it.
KernelHandle OpenSyncObject(ObjectKind kind, const SECURITY_ATTRIBUTES* attributes,
                            WStringView name, std::size_t size, std::uint32_t magic,
                            const NamedObject::InitFn& init) {
  bool existed = false;
  DWORD error = 0;
  auto object = NamedObject::CreateOrOpen(kind, name, size, attributes, init, &existed, &error);
  if (!object) {
    SetLastError(error);
    return nullptr;
  }
  // An object of another kind or a foreign layout under this name.
  if (object->size() < size || *static_cast<const std::uint32_t*>(object->memory()) != magic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
  return new (std::nothrow) KernelObject{kind, std::move(object)};
}

// The kind check keeps a semaphore or file-mapping handle from being read as a mutex block.
MutexBlock* MutexOf(KernelHandle h) {
  if (h == nullptr || h->kind != ObjectKind::kMutex) return nullptr;
  return static_cast<MutexBlock*>(h->object->memory());
}

SemaphoreBlock* SemaphoreOf(KernelHandle h) {
  if (h == nullptr || h->kind != ObjectKind::kSemaphore) return nullptr;
  return static_cast<SemaphoreBlock*>(h->object->memory());
}

// Both parts stay below one second, so at most one carry is needed. For example, tv_nsec
// 900,000,000 plus 250 ms gives 1,150,000,000, which becomes one more second and 150,000,000.
timespec Add(timespec ts, std::int64_t ns) {
  ts.tv_sec += static_cast<time_t>(ns / 1000000000L);
  ts.tv_nsec += static_cast<long>(ns % 1000000000L);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// The deadline is on CLOCK_MONOTONIC, so changes to the wall clock do not shorten or lengthen
// timed waits. Any DWORD timeout times 1,000,000 fits in int64_t.
timespec DeadlineAfter(DWORD timeout_ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Add(ts, static_cast<std::int64_t>(timeout_ms) * 1000000L);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer (as g++ 12 ships it) intercepts neither
// pthread_mutex_clocklock nor sem_clockwait: a lock taken or a count taken
// through them is unknown to it, so it reports the release as an unlock of
// an unlocked mutex and every access made under the lock as a race. That
// build waits through the calls it does see, which take a CLOCK_REALTIME
// deadline: each try gets the time left on the monotonic clock as a wall
// clock deadline, and a try that ends early (the wall clock stepped
// forward) is followed by another until the monotonic deadline has passed.
// A step of the wall clock back during a try lengthens that try by the
// step, in this test build only.
template <typename TimedTry>
int WaitUntilMonotonic(const timespec& deadline, TimedTry timed_try) {
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may go negative and is folded in by the sum. A deadline of 5.1 s with
    // now at 4.9 s gives 1,000,000,000 − 800,000,000 = 200,000,000 ns left.
    const std::int64_t left_ns = (static_cast<std::int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000L +
                                 (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return ETIMEDOUT;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const int rc = timed_try(Add(wall, left_ns));
    if (rc != ETIMEDOUT) return rc;
  }
}

int LockMutexBy(pthread_mutex_t* mutex, const timespec& deadline) {
  return WaitUntilMonotonic(deadline, [mutex](const timespec& wall_deadline) {
    return pthread_mutex_timedlock(mutex, &wall_deadline);
  });
}

// 0, or -1 with errno set, as sem_clockwait.
int WaitSemaphoreBy(sem_t* semaphore, const timespec& deadline) {
  const int rc = WaitUntilMonotonic(deadline, [semaphore](const timespec& wall_deadline) {
    // sem_timedwait reports failure through errno; it is turned into a return value so the
    // ETIMEDOUT test in WaitUntilMonotonic works.
    return sem_timedwait(semaphore, &wall_deadline) == 0 ? 0 : errno;
  });
  if (rc == 0) return 0;
  errno = rc;
  return -1;
}
#else
// Outside ThreadSanitizer builds the waits take the monotonic deadline directly.
int LockMutexBy(pthread_mutex_t* mutex, const timespec& deadline) {
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
}

int WaitSemaphoreBy(sem_t* semaphore, const timespec& deadline) {
  return sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline);
}
#endif

// A timeout of 0 only tries the lock, so EBUSY means held elsewhere. INFINITE blocks without a
// deadline. Any other value is a monotonic deadline.
DWORD WaitMutex(MutexBlock* block, DWORD timeout_ms) {
  int rc;
  if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(&block->mutex);
  } else if (timeout_ms == INFINITE) {
    rc = pthread_mutex_lock(&block->mutex);
  } else {
    const timespec deadline = DeadlineAfter(timeout_ms);
    rc = LockMutexBy(&block->mutex, deadline);
  }
  switch (rc) {
    case 0: return WAIT_OBJECT_0;
    case EOWNERDEAD:
      // The owner died holding it; the caller owns it now, as on Windows.
      pthread_mutex_consistent(&block->mutex);
      return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT: return WAIT_TIMEOUT;
    // Any other result, such as an unrecoverable mutex, is a failure with a generic error.
    default: SetLastError(ERROR_GEN_FAILURE); return WAIT_FAILED;
  }
}

// Each try interrupted by a signal (EINTR) is repeated. The timed case reuses the same deadline,
// so retries never extend the wait. An empty semaphore makes sem_trywait fail with EAGAIN, which
// is reported as a timeout.
DWORD WaitSemaphore(SemaphoreBlock* block, DWORD timeout_ms) {
  int rc;
  if (timeout_ms == 0) {
    do {
      rc = sem_trywait(&block->semaphore);
    } while (rc != 0 && errno == EINTR);
  } else if (timeout_ms == INFINITE) {
    do {
      rc = sem_wait(&block->semaphore);
    } while (rc != 0 && errno == EINTR);
  } else {
    const timespec deadline = DeadlineAfter(timeout_ms);
    do {
      rc = WaitSemaphoreBy(&block->semaphore, deadline);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc == 0) return WAIT_OBJECT_0;
  if (errno == EAGAIN || errno == ETIMEDOUT) return WAIT_TIMEOUT;
  SetLastError(ERROR_GEN_FAILURE);
  return WAIT_FAILED;
}

}  // namespace

// The init callback captures initial_owner and is handed to CreateOrOpen with the block's size and
// magic.
KernelHandle CreateMutexW(const SECURITY_ATTRIBUTES* attributes, bool initial_owner,
                          WStringView name) {
  return OpenSyncObject(ObjectKind::kMutex, attributes, name, sizeof(MutexBlock), kMutexMagic,
                        [initial_owner](void* memory, std::size_t) {
                          return InitMutex(memory, initial_owner);
                        });
}

// Same checks as OpenSyncObject, but it never creates the object. The access and inheritance
// arguments are ignored, and success clears the last error.
KernelHandle OpenMutexW(DWORD /*desired_access*/, bool /*inherit_handle*/, WStringView name) {
  DWORD error = 0;
  auto object = NamedObject::OpenExisting(ObjectKind::kMutex, name, &error);
  if (!object) {
    SetLastError(error);
    return nullptr;
  }
  if (object->size() < sizeof(MutexBlock) ||
      *static_cast<const std::uint32_t*>(object->memory()) != kMutexMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SetLastError(0);
  return new (std::nothrow) KernelObject{ObjectKind::kMutex, std::move(object)};
}

bool ReleaseMutex(KernelHandle mutex) {
  MutexBlock* block = MutexOf(mutex);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // A recursive pthread mutex refuses an unlock from a thread that does not own it; that is
  // reported as ERROR_NOT_OWNER. Each successful call undoes one lock level.
  if (pthread_mutex_unlock(&block->mutex) != 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  return true;
}

KernelHandle CreateSemaphoreW(const SECURITY_ATTRIBUTES* attributes, std::int32_t initial_count,
                              std::int32_t maximum_count, WStringView name) {
  // Requires a maximum of at least 1 and 0 ≤ initial ≤ maximum; initial 3 with maximum 2 is
  // rejected before anything is created.
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenSyncObject(ObjectKind::kSemaphore, attributes, name, sizeof(SemaphoreBlock), kSemaphoreMagic,
                        [initial_count, maximum_count](void* memory, std::size_t) {
                          return InitSemaphore(memory, initial_count, maximum_count);
                        });
}

bool ReleaseSemaphore(KernelHandle semaphore, std::int32_t release_count,
                      std::int32_t* previous_count) {
  SemaphoreBlock* block = SemaphoreOf(semaphore);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A reported negative value is raised to 0. The sum is computed in 64 bits so a large
  // release_count cannot overflow. Value 2, release 3, maximum 4 gives 5 > 4, so nothing is
  // posted.
  int value = 0;
  sem_getvalue(&block->semaphore, &value);
  if (value < 0) value = 0;
  if (static_cast<std::int64_t>(value) + release_count > block->maximum) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return false;
  }
  if (previous_count != nullptr) *previous_count = value;
  // sem_post adds only one at a time, so a release of n posts n times.
  for (std::int32_t i = 0; i < release_count; ++i) {
    if (sem_post(&block->semaphore) != 0) {
      SetLastError(errno == EOVERFLOW ? ERROR_TOO_MANY_POSTS : ERROR_GEN_FAILURE);
      return false;
    }
  }
  return true;
}

DWORD WaitForSingleObject(KernelHandle handle, DWORD timeout_ms) {
  // The handle's kind chooses the wait; any other handle fails with ERROR_INVALID_HANDLE.
  if (MutexBlock* m = MutexOf(handle)) return WaitMutex(m, timeout_ms);
  if (SemaphoreBlock* s = SemaphoreOf(handle)) return WaitSemaphore(s, timeout_ms);
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

DWORD SignalObjectAndWait(KernelHandle to_signal, KernelHandle to_wait, DWORD timeout_ms,
                          bool /*alertable: no APCs here*/) {
  // A failed release has already set the last error, so the wait is skipped and WAIT_FAILED is
  // returned.
  bool released = false;
  if (MutexOf(to_signal) != nullptr) {
    released = ReleaseMutex(to_signal);
  } else if (SemaphoreOf(to_signal) != nullptr) {
    released = ReleaseSemaphore(to_signal, 1, nullptr);
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  if (!released) return WAIT_FAILED;
  return WaitForSingleObject(to_wait, timeout_ms);
}

// Null is rejected. Any other handle is deleted, so it must not be used after this call.
bool CloseHandle(KernelHandle handle) {
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  delete handle;
  return true;
}

// sched_yield returns 0 on success.
bool SwitchToThread() { return sched_yield() == 0; }

}  // namespace platform

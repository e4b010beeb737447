#include "ipc/shm_wait.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ipc/shm_layout.h"

namespace ipc {
namespace {
using platform::KernelHandle;

constexpr std::int32_t kSemaphoreMaximum = 0x7FFFFFFF;

std::atomic_ref<std::int32_t> SleeperCount(ShmSegment& s) {
  return std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(s.address()));
}

}  // namespace

void SpinBackoff(unsigned k) {
  if (k < 4) return;
  if (k < 16) {
    platform::YieldProcessor();
  } else if (k < 32) {
    platform::SwitchToThread();
  } else {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  }
}

bool CreateNullDaclMutex(KernelHandle* place, const std::string& name) {
  if (*place != nullptr) {
    platform::CloseHandle(*place);
    *place = nullptr;
  }
  *place = platform::CreateMutexW(ShmNullDaclAttributes(), false, platform::FromUtf8(name));
  if (*place == nullptr) {
    std::fprintf(stderr, "fail CreateMutex[%lu]: %s\n",
                 static_cast<unsigned long>(platform::GetLastError()), name.c_str());
    return false;
  }
  return true;
}

bool LockNamedMutex(KernelHandle mutex) {
  for (;;) {
    const platform::DWORD r = platform::WaitForSingleObject(mutex, platform::INFINITE);
    if (r == platform::WAIT_OBJECT_0) return true;
    if (r == platform::WAIT_ABANDONED) {
      std::fprintf(stdout, "fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n",
                   static_cast<unsigned long>(platform::GetLastError()));
      std::fflush(stdout);
      if (!platform::ReleaseMutex(mutex)) {
        std::fprintf(stderr, "fail ReleaseMutex[%lu]\n",
                     static_cast<unsigned long>(platform::GetLastError()));
        return false;
      }
      continue;
    }
    if (r == platform::WAIT_TIMEOUT) return false;
    std::fprintf(stderr, "fail WaitForSingleObject[%lu]: 0x%08X\n",
                 static_cast<unsigned long>(platform::GetLastError()), r);
    return false;
  }
}

void UnlockNamedMutex(KernelHandle mutex) {
  if (!platform::ReleaseMutex(mutex)) {
    std::fprintf(stderr, "fail ReleaseMutex[%lu]\n",
                 static_cast<unsigned long>(platform::GetLastError()));
  }
}

bool ShmCondition::Open(const std::string& name, bool global) {
  CloseHandles();
  const std::string scope = ScopeWord(global);
  const std::string sem_name = scope + "\\_cond_sem_" + name;
  semaphore_ = platform::CreateSemaphoreW(ShmNullDaclAttributes(), 0, kSemaphoreMaximum,
                                          platform::FromUtf8(sem_name));
  if (semaphore_ == nullptr) {
    std::fprintf(stderr, "fail CreateSemaphore[%lu]: %s\n",
                 static_cast<unsigned long>(platform::GetLastError()), sem_name.c_str());
  }
  bool ok = semaphore_ != nullptr && CreateNullDaclMutex(&mutex_, scope + "\\_cond_lock_" + name) &&
            sleepers_.Acquire("_cond_shm_" + name, shm_layout::kCounterSegmentBytes, global);
  if (!ok) Close();
  return ok;
}

void ShmCondition::CloseHandles() {
  if (semaphore_ != nullptr) platform::CloseHandle(semaphore_);
  if (mutex_ != nullptr) platform::CloseHandle(mutex_);
  semaphore_ = nullptr;
  mutex_ = nullptr;
}

void ShmCondition::Close() {
  CloseHandles();
  ReleaseSleepers();
}

bool ShmCondition::Wait(KernelHandle lock, std::uint64_t timeout_ms) {
  if (!usable()) return false;
  if (!LockNamedMutex(mutex_)) return false;
  auto count = SleeperCount(sleepers_);
  const std::int32_t n = count.load();
  count.store(n < 0 ? 1 : n + 1);
  UnlockNamedMutex(mutex_);

  const platform::DWORD r = platform::SignalObjectAndWait(
      lock, semaphore_, static_cast<platform::DWORD>(timeout_ms & 0xFFFFFFFFu), false);
  const bool relocked = LockNamedMutex(lock);
  if (r != platform::WAIT_OBJECT_0) {
    if (LockNamedMutex(mutex_)) {
      count.fetch_sub(1);
      UnlockNamedMutex(mutex_);
    }
  }
  return r == platform::WAIT_OBJECT_0 && relocked;
}

void ShmCondition::WakeAll() {
  if (!usable()) return;
  if (!LockNamedMutex(mutex_)) return;
  auto count = SleeperCount(sleepers_);
  const std::int32_t n = count.load();
  if (n >= 1) {
    if (!platform::ReleaseSemaphore(semaphore_, n, nullptr)) {
      std::fprintf(stderr, "fail ReleaseSemaphore[%lu]\n",
                   static_cast<unsigned long>(platform::GetLastError()));
    }
    count.store(0);
  }
  UnlockNamedMutex(mutex_);
}

bool ShmWaiter::Open(const std::string& name, bool global) {
  quit_.store(false);
  global_ = global;
  if (!condition_.Open("_waiter_cond_" + name, global)) return false;
  if (!CreateNullDaclMutex(&lock_, "_waiter_lock_" + name)) {
    condition_.CloseHandles();
    return false;
  }
  return condition_.usable() && lock_ != nullptr;
}

void ShmWaiter::Broadcast() {
  if (LockNamedMutex(lock_)) UnlockNamedMutex(lock_);
  condition_.WakeAll();
}

void ShmWaiter::Close() {
  condition_.CloseHandles();
  if (lock_ != nullptr) platform::CloseHandle(lock_);
  lock_ = nullptr;
  condition_.ReleaseSleepers();
}

}  // namespace ipc


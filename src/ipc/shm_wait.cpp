/*
 * Builds cross-process waiting from named kernel objects and a counter in shared memory. The lock
 * helpers bound each wait and take over locks that dead or stuck holders leave. ShmCondition::Wait
 * counts itself into the shared sleeper count under the condition mutex, then gives up the
 * caller's lock and sleeps on the semaphore in one call; WakeAll releases one count per counted
 * sleeper. ShmWaiter cycles its lock around each wake-up and skips a lock it recently found stuck.
 */
#include "ipc/shm_wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/kernel_object_names.h"
#include "ipc/shm_layout.h"

namespace ipc {
namespace {
using platform::KernelHandle;

// The largest int32, matching the range of the int32 sleeper count.
constexpr std::int32_t kSemaphoreMaximum = 0x7FFFFFFF;
// After a lock wait timed out, broadcasts only try the locks for this long.
constexpr std::uint64_t kStuckLockBackoffMs = 1000;

// The count is the segment's first 32 bits; callers check usable() first, so the segment is mapped
// here.
std::atomic_ref<std::int32_t> SleeperCount(ShmSegment& s) {
  return std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(s.address()));
}

}  // namespace

// Retries 0-3 return at once, 4-15 pause the processor, 16-31 yield the time slice, and 32 on
// sleep 1 ms.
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

// Closing first keeps a reopen from leaking the old handle; on failure `place` stays null.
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

std::uint64_t SteadyNowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// 5000 ms at a reading of 10000 gives 15000; time-outs at or above INFINITE stay INFINITE.
std::uint64_t DeadlineAfterMs(std::uint64_t timeout_ms) {
  if (timeout_ms >= platform::INFINITE) return platform::INFINITE;
  return SteadyNowMs() + timeout_ms;
}

std::uint64_t MsLeftUntil(std::uint64_t deadline_ms) {
  if (deadline_ms == platform::INFINITE) return platform::INFINITE;
  const std::uint64_t now = SteadyNowMs();
  return deadline_ms > now ? deadline_ms - now : 0;
}

// Reading 0 from exchange(1) means this call set the word. The clock is read only from retry 16
// on, and a give_up_ms of 0 means no deadline is set yet.
bool LockSharedWord(std::atomic_ref<std::uint32_t> word) {
  std::uint64_t give_up_ms = 0;
  for (unsigned k = 0; word.exchange(1) != 0; k = k < 32 ? k + 1 : k) {
    if (k >= 16) {
      const std::uint64_t now = SteadyNowMs();
      if (give_up_ms == 0) {
        give_up_ms = now + kStuckSpinLockMs;
      } else if (now >= give_up_ms) {
        std::fprintf(stderr, "spin lock held for %llu ms: taken over\n",
                     static_cast<unsigned long long>(kStuckSpinLockMs));
        // The failed exchange already wrote 1, so the caller holds the word here too.
        return true;
      }
    }
    SpinBackoff(k);
  }
  return false;
}

namespace {
// Read on hot paths: plain atomics; tests change them through the setter.
constexpr ShmRecoveryTimes kRecoveryTimes;
std::atomic<std::uint64_t> g_claim_ms{kRecoveryTimes.unpublished_claim_ms};
std::atomic<std::uint64_t> g_chunk_ms{kRecoveryTimes.unheld_chunk_ms};
}  // namespace

ShmRecoveryTimes GetShmRecoveryTimes() {
  return ShmRecoveryTimes{g_claim_ms.load(std::memory_order_relaxed),
                          g_chunk_ms.load(std::memory_order_relaxed)};
}

void SetShmRecoveryTimesForTesting(const ShmRecoveryTimes& times) {
  g_claim_ms.store(times.unpublished_claim_ms);
  g_chunk_ms.store(times.unheld_chunk_ms);
}

// With timeout_ms 0 there is one zero-time try. Otherwise a held mutex first costs a zero-time
// try, then the deadline is set once and the next wait lasts what is left of it.
bool LockNamedMutex(KernelHandle mutex, std::uint64_t timeout_ms) {
  // The usual case, a free mutex, costs no clock reading: the first try
  // does not wait, the deadline is set only when it has to.
  std::uint64_t deadline = 0;
  bool first = true;
  for (;;) {
    platform::DWORD wait_ms = 0;
    if (!first) {
      if (deadline == 0) deadline = DeadlineAfterMs(timeout_ms);
      const std::uint64_t left = MsLeftUntil(deadline);
      wait_ms = left >= platform::INFINITE ? platform::INFINITE : static_cast<platform::DWORD>(left);
    }
    const platform::DWORD r = platform::WaitForSingleObject(mutex, wait_ms);
    if (r == platform::WAIT_OBJECT_0) return true;
    // The abandoned mutex now belongs to this thread; it is given back and waited for again, so
    // true only follows WAIT_OBJECT_0.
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
    if (r == platform::WAIT_TIMEOUT) {
      if (first && timeout_ms != 0) {
        first = false;
        continue;
      }
      return false;
    }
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

// Any failed step closes everything, so usable() is false afterwards; the semaphore starts with no
// counts.
bool ShmCondition::Open(const std::string& name, bool global) {
  CloseHandles();
  const std::string scope = ScopeWord(global);
  namespace names = base::object_names;
  const std::string sem_name = scope + "\\" + names::kShmConditionSemaphorePrefix + name;
  semaphore_ = platform::CreateSemaphoreW(ShmNullDaclAttributes(), 0, kSemaphoreMaximum,
                                          platform::FromUtf8(sem_name));
  if (semaphore_ == nullptr) {
    std::fprintf(stderr, "fail CreateSemaphore[%lu]: %s\n",
                 static_cast<unsigned long>(platform::GetLastError()), sem_name.c_str());
  }
  bool ok = semaphore_ != nullptr &&
            CreateNullDaclMutex(&mutex_, scope + "\\" + names::kShmConditionLockPrefix + name) &&
            sleepers_.Acquire(names::kShmConditionSleepersPrefix + name, shm_layout::kCounterSegmentBytes, global);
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

// The condition mutex is waited for at most kStuckLockWaitMs, or less for a shorter time-out; if
// it stays busy the call returns kTimedOut with `lock` still held.
ShmCondition::WaitResult ShmCondition::Wait(KernelHandle lock, std::uint64_t timeout_ms) {
  if (!usable()) return WaitResult::kTimedOut;
  const std::uint64_t deadline = DeadlineAfterMs(timeout_ms);
  if (!LockNamedMutex(mutex_, std::min(timeout_ms, kStuckLockWaitMs))) return WaitResult::kTimedOut;
  auto count = SleeperCount(sleepers_);
  const std::int32_t n = count.load();
  count.store(n < 0 ? 1 : n + 1);
  UnlockNamedMutex(mutex_);

  {
    std::lock_guard own(own_lock_);
    // Counted while `lock` is still held, so WaitUntilOwnSleepersWoke sees every thread that may
    // sleep.
    ++own_sleepers_;
  }
  // Giving up `lock` and starting the wait in one call leaves no gap in which a WakeAll could pass
  // this counted sleeper by.
  const platform::DWORD r = platform::SignalObjectAndWait(
      lock, semaphore_, static_cast<platform::DWORD>(MsLeftUntil(deadline) & 0xFFFFFFFFu), false);
  {
    std::lock_guard own(own_lock_);
    --own_sleepers_;
  }
  own_woke_.notify_all();
  // Taking the lock back may not outlast the caller's time-out by more than
  // the stuck-lock bound.
  const bool relocked = LockNamedMutex(lock, MsLeftUntil(deadline) + kStuckLockWaitMs);
  // WakeAll already zeroed a woken sleeper's share of the count; one that was not woken removes
  // itself when it gets the condition mutex in time.
  if (r != platform::WAIT_OBJECT_0) {
    if (LockNamedMutex(mutex_, kStuckLockWaitMs)) {
      count.fetch_sub(1);
      UnlockNamedMutex(mutex_);
    }
  }
  if (!relocked) return WaitResult::kLockLost;
  return r == platform::WAIT_OBJECT_0 ? WaitResult::kWoken : WaitResult::kTimedOut;
}

// Releasing n counts and zeroing under one hold of the condition mutex gives each counted sleeper
// one count: 3 sleepers, 3 counts, count 0.
void ShmCondition::WakeAll(std::uint64_t lock_wait_ms) {
  if (!usable()) return;
  if (!LockNamedMutex(mutex_, lock_wait_ms)) return;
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

bool ShmCondition::WaitUntilOwnSleepersWoke(std::uint64_t limit_ms) {
  std::unique_lock own(own_lock_);
  return own_woke_.wait_for(own, std::chrono::milliseconds(limit_ms), [this] { return own_sleepers_ == 0; });
}

// Clearing the quit flag lets a reopened waiter sleep again.
bool ShmWaiter::Open(const std::string& name, bool global) {
  quit_.store(false);
  global_ = global;
  if (!condition_.Open(base::object_names::kShmWaiterConditionPrefix + name, global)) return false;
  if (!CreateNullDaclMutex(&lock_, base::object_names::kShmWaiterLockPrefix + name)) {
    condition_.CloseHandles();
    return false;
  }
  return condition_.usable() && lock_ != nullptr;
}

// Noted at 5000 ms, the window ends at 6000: 0 (one zero-time try) at 5500, and kStuckLockWaitMs
// from 6000 on.
std::uint64_t ShmWaiter::LockWaitMs() const {
  // The usual case, no stuck lock seen, costs no clock reading.
  const std::uint64_t until = stuck_until_ms_.load(std::memory_order_relaxed);
  if (until == 0 || SteadyNowMs() >= until) return kStuckLockWaitMs;
  return 0;
}

void ShmWaiter::NoteStuckLock() {
  stuck_until_ms_.store(SteadyNowMs() + kStuckLockBackoffMs, std::memory_order_relaxed);
}

void ShmWaiter::Broadcast() { WakeEveryone(false); }

void ShmWaiter::Quit() {
  quit_.store(true);
  WakeEveryone(true);
}

// Cycling the lock means any sleeper that tested its condition under it is already counted. With
// until_own_woke, WakeAll and the wait for own sleepers run under the lock; an untaken lock sends
// the wake-up without either.
void ShmWaiter::WakeEveryone(bool until_own_woke) {
  const std::uint64_t wait_ms = LockWaitMs();
  if (LockNamedMutex(lock_, wait_ms)) {
    if (until_own_woke) {
      condition_.WakeAll(LockWaitMs());
      if (!condition_.WaitUntilOwnSleepersWoke(kStuckLockWaitMs)) {
        std::fprintf(stderr, "quit: a waiter still asleep after %llu ms\n",
                     static_cast<unsigned long long>(kStuckLockWaitMs));
      }
      UnlockNamedMutex(lock_);
      return;
    }
    UnlockNamedMutex(lock_);
  } else if (wait_ms != 0) {
    // Only a wait that was allowed to last counts; a busy lock while the
    // locks count as stuck says nothing new.
    NoteStuckLock();
  }
  condition_.WakeAll(LockWaitMs());
}

void ShmWaiter::Close() {
  condition_.CloseHandles();
  if (lock_ != nullptr) platform::CloseHandle(lock_);
  lock_ = nullptr;
  condition_.ReleaseSleepers();
}

}  // namespace ipc


#pragma once
// Cross-process waiting for the shared-memory channel: a condition made of
// a named semaphore, a named mutex and a shared sleeper count, and a waiter
// (condition plus lock mutex) with a quit flag. Objects are named as the
// product's other processes name them.
//
// Threading: one owner opens and closes; Wait, Broadcast and Quit may run
// on any thread, Quit also while another thread of the process waits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "ipc/shm_segment.h"
#include "platform/sync.h"

namespace ipc {

// Back-off of every retry loop of the channel, for retry number k counted
// from 0: spin, then pause, then yield, then sleep in 1 ms steps.
void SpinBackoff(unsigned k);

// Closes what `place` holds, then creates or opens the named mutex there.
bool CreateNullDaclMutex(platform::KernelHandle* place, const std::string& name);
// Waits for the mutex at most `timeout_ms` (INFINITE: without limit); a
// mutex abandoned by a dead owner is released and waited for again (one line
// on standard output each time). False on time-out or failure: the caller
// does not hold the mutex.
[[nodiscard]] bool LockNamedMutex(platform::KernelHandle mutex, std::uint64_t timeout_ms);
void UnlockNamedMutex(platform::KernelHandle mutex);

// Milliseconds on the steady clock; a deadline `timeout_ms` from now
// (INFINITE stays INFINITE); the milliseconds left until a deadline (0 when
// passed).
std::uint64_t SteadyNowMs();
std::uint64_t DeadlineAfterMs(std::uint64_t timeout_ms);
std::uint64_t MsLeftUntil(std::uint64_t deadline_ms);

// Takes a 32-bit spin lock word in shared memory (0 free, 1 held), with
// SpinBackoff between tries. A word that stays held for kStuckSpinLockMs is
// taken over, its holder taken as dead or hostile: then the result is true
// and the data it guards may be half-updated. The bound is longer than the
// mutexes' because a holder that is only descheduled on a loaded machine
// must not be taken over: such words are held for a few instructions.
inline constexpr std::uint64_t kStuckSpinLockMs = 500;
[[nodiscard]] bool LockSharedWord(std::atomic_ref<std::uint32_t> word);

// How long the channel lets a shared state that only a dead process would
// leave behind stand before it repairs it: a queue element claimed by a
// sender but not published, a chunk taken but held by no live process
// (milliseconds, steady clock). Tests shorten them with the setter, or for
// child processes with PELRIN_TESTING_SHM_RECOVERY_MS (both at once,
// testing_settings.h).
struct ShmRecoveryTimes {
  std::uint64_t unpublished_claim_ms = 1000;
  std::uint64_t unheld_chunk_ms = 3000;
};
ShmRecoveryTimes GetShmRecoveryTimes();
void SetShmRecoveryTimesForTesting(const ShmRecoveryTimes& times);

// The bound of every wait for a lock in shared memory or a named mutex that
// has no time-out of its own (a broadcast, the set-up of a queue): a holder
// that is alive but never lets go, hostile or stopped, costs at most this.
inline constexpr std::uint64_t kStuckLockWaitMs = 200;

class ShmCondition {
 public:
  ShmCondition() = default;
  ~ShmCondition() { Close(); }
  ShmCondition(const ShmCondition&) = delete;
  ShmCondition& operator=(const ShmCondition&) = delete;

  enum class WaitResult { kWoken, kTimedOut, kLockLost };

  bool Open(const std::string& name, bool global);
  // The caller holds `lock`; it is given up while sleeping and held again on
  // return, except with kLockLost (it could not be taken back within the
  // time-out: the caller no longer holds it). kTimedOut also covers
  // failures.
  WaitResult Wait(platform::KernelHandle lock, std::uint64_t timeout_ms);
  // Wakes every sleeper (the caller holds the waiter's lock or has just
  // cycled it). Waits for the condition mutex at most `lock_wait_ms`.
  void WakeAll(std::uint64_t lock_wait_ms);
  // For a caller that holds the waiter's lock and has just called WakeAll:
  // waits until every thread of this process that sleeps in Wait on this
  // object has come back from the semaphore, at most `limit_ms`; true when
  // all have. Needed because a wake-up is a semaphore count that any
  // sleeper may take: one that woke, went back to sleep and took a second
  // count would leave another sleeper without one. Nobody can go back to
  // sleep while the caller holds the lock, so every sleeper gets a count.
  bool WaitUntilOwnSleepersWoke(std::uint64_t limit_ms);
  bool usable() const { return semaphore_ != nullptr && mutex_ != nullptr && sleepers_.mapped(); }
  void Close();
  void CloseHandles();
  void ReleaseSleepers() { if (sleepers_.mapped()) sleepers_.Release(); }

 private:
  platform::KernelHandle semaphore_ = nullptr;
  platform::KernelHandle mutex_ = nullptr;
  ShmSegment sleepers_;
  // This process's threads between giving up the lock in Wait and coming
  // back from the semaphore.
  std::mutex own_lock_;
  std::condition_variable own_woke_;
  int own_sleepers_ = 0;
};

class ShmWaiter {
 public:
  ShmWaiter() = default;
  ~ShmWaiter() { Close(); }
  ShmWaiter(const ShmWaiter&) = delete;
  ShmWaiter& operator=(const ShmWaiter&) = delete;

  bool Open(const std::string& name, bool global);
  // Wakes every sleeper of any process. A lock that a live process keeps
  // holding is waited for at most kStuckLockWaitMs, and for a while after
  // such a time-out not at all (the wake-up then goes out without the lock
  // cycle; a sleeper that misses it wakes at its own time-out).
  void Broadcast();
  // Sets the quit flag and wakes every sleeper as Broadcast does, but holds
  // the lock until this process's own sleepers are awake (at most
  // kStuckLockWaitMs more): a sleeper of another process that wakes first
  // cannot go back to sleep and take their wake-up. Afterwards no wait of
  // this object sleeps any more (the waiting loops look at the flag under
  // the lock). With a stuck lock, as Broadcast.
  void Quit();
  void Close();

  platform::KernelHandle lock() const { return lock_; }
  ShmCondition& condition() { return condition_; }
  bool quit() const { return quit_.load(); }

 private:
  ShmCondition condition_;
  platform::KernelHandle lock_ = nullptr;
  std::uint64_t LockWaitMs() const;
  void NoteStuckLock();
  // Broadcast; with `until_own_woke`, as Quit describes.
  void WakeEveryone(bool until_own_woke);

  std::atomic<bool> quit_{false};
  bool global_ = false;
  // Steady-clock milliseconds until which the locks count as stuck.
  std::atomic<std::uint64_t> stuck_until_ms_{0};
};

}  // namespace ipc

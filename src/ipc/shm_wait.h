#pragma once
// Cross-process waiting for the shared-memory channel: a condition made of
// a named semaphore, a named mutex and a shared sleeper count, and a waiter
// (condition plus lock mutex) with a quit flag. Objects are named as the
// product's other processes name them.
//
// Threading: one owner opens and closes; Wait and Broadcast may run on any
// thread, the quit flag may be set from another thread while one waits.
#include <atomic>
#include <cstdint>
#include <string>

#include "ipc/shm_segment.h"
#include "platform/sync.h"

namespace ipc {

// Back-off of every retry loop of the channel, for retry number k counted
// from 0: spin, then pause, then yield, then sleep in 1 ms steps.
void SpinBackoff(unsigned k);

// Closes what `place` holds, then creates or opens the named mutex there.
bool CreateNullDaclMutex(platform::KernelHandle* place, const std::string& name);
// Waits for the mutex; a mutex abandoned by a dead owner is released and
// waited for again (one line on standard output each time).
bool LockNamedMutex(platform::KernelHandle mutex);
void UnlockNamedMutex(platform::KernelHandle mutex);

class ShmCondition {
 public:
  ShmCondition() = default;
  ~ShmCondition() { Close(); }
  ShmCondition(const ShmCondition&) = delete;
  ShmCondition& operator=(const ShmCondition&) = delete;

  bool Open(const std::string& name, bool global);
  // The caller holds `lock`; it is given up while sleeping and held again on
  // return. True when woken by a broadcast, false on time-out or failure.
  bool Wait(platform::KernelHandle lock, std::uint64_t timeout_ms);
  // Wakes every sleeper (the caller holds the waiter's lock or has just
  // cycled it).
  void WakeAll();
  bool usable() const { return semaphore_ != nullptr && mutex_ != nullptr && sleepers_.mapped(); }
  void Close();
  void CloseHandles();
  void ReleaseSleepers() { if (sleepers_.mapped()) sleepers_.Release(); }

 private:
  platform::KernelHandle semaphore_ = nullptr;
  platform::KernelHandle mutex_ = nullptr;
  ShmSegment sleepers_;
};

class ShmWaiter {
 public:
  ShmWaiter() = default;
  ~ShmWaiter() { Close(); }
  ShmWaiter(const ShmWaiter&) = delete;
  ShmWaiter& operator=(const ShmWaiter&) = delete;

  bool Open(const std::string& name, bool global);
  void Broadcast();
  void Close();

  platform::KernelHandle lock() const { return lock_; }
  ShmCondition& condition() { return condition_; }
  bool quit() const { return quit_.load(); }
  void set_quit() { quit_.store(true); }

 private:
  ShmCondition condition_;
  platform::KernelHandle lock_ = nullptr;
  std::atomic<bool> quit_{false};
  bool global_ = false;
};

}  // namespace ipc

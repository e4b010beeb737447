#pragma once
// SIGINT, SIGTERM and SIGHUP while the program has no window: they close
// the run as closing the window will, by cancelling the running task (which
// then ends as cancelled, 102); before a task runs they end the process at
// once with 128 + the signal.
//
// Ownership and threads: one object per process, made first thing in main
// (it blocks the signals in the calling thread, so every thread started
// later inherits the block) and destroyed before main returns; a thread of
// its own task runner waits for the signals, and the destructor waits for
// it to end. An exception out of a stop action ends the process where it
// was thrown, as it would on a thread of its own. SetStopAction may be called from any
// thread; the action runs on the signal thread, at most once per signal.
#include <atomic>
#include <functional>
#include <mutex>

#include "base/task_runner.h"

namespace pelrin_main {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What a signal does from now on; empty: end the process.
  void SetStopAction(std::function<void()> action);

 private:
  void Watch();

  std::mutex mutex_;
  std::function<void()> action_;  // under mutex_
  std::atomic<bool> quit_{false};
  base::TaskRunner watcher_{1};
};

}  // namespace pelrin_main

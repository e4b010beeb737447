#pragma once
// SIGINT, SIGTERM and SIGHUP for the whole life of the process: no signal
// ever ends it from here, so every run leaves through the entry's one
// shut-down (settings written, firewall rule removed, log ended).
//
// What a signal does depends on the phase the entry is in:
//   phase                       a signal
//   start-up (no action yet)    cancels Token(): the entry runs no task and
//                               ends as cancelled through its shut-down
//   the task runs (an action)   runs the action: the task is cancelled or
//                               the window asked to exit, as a close does
//   shut-down (action cleared)  cancels Token(): the shut-down skips what
//                               only waits (delivery to the collector) and
//                               still does the rest
// A second signal in a phase does what the first did.
//
// Ownership and threads: one object per process, made first thing in main
// (it blocks the signals in the calling thread, so every thread started
// later inherits the block) and destroyed before main returns; a thread of
// its own task runner waits for the signals, and the destructor waits for
// it to end (within one poll slice). A signal after the destructor stays
// pending and blocked: it no longer ends the process. An exception out of a
// stop action ends the process where it was thrown, as it would on a thread
// of its own. SetStopAction and Token may be called from any thread; the
// action runs on the signal thread, at most once per signal.
#include <atomic>
#include <functional>
#include <mutex>

#include "base/cancellation.h"
#include "base/task_runner.h"

namespace pelrin_main {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What a signal does from now on; empty: cancel Token(). Setting an
  // action is refused (false, nothing set) once Token() was cancelled, so a
  // stop that came before the task is never lost to it; clearing always
  // succeeds.
  [[nodiscard]] bool SetStopAction(std::function<void()> action);

  // Cancelled by the first signal that finds no action.
  [[nodiscard]] base::CancellationToken Token() const { return stop_.Token(); }

 private:
  void Watch();

  std::mutex mutex_;
  std::function<void()> action_;  // under mutex_
  base::CancellationSource stop_;  // cancelled under mutex_
  std::atomic<bool> quit_{false};
  base::TaskRunner watcher_{1};
};

}  // namespace pelrin_main

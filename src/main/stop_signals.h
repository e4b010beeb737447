#pragma once
// SIGINT, SIGTERM and SIGHUP for the whole life of the process: a signal
// never ends it from here (but for the last resort below), so every run
// leaves through the entry's one shut-down (settings written, firewall rule
// removed, log ended).
//
// What a signal does depends on the phase the entry is in:
//   phase                       a signal
//   start-up (no action yet)    cancels Token(): the entry runs no task and
//                               ends as cancelled through its shut-down
//   the task runs (an action)   runs the action: the task is cancelled
//                               (and a window asked to exit, as a close
//                               does)
//   shut-down (action cleared)  cancels Token(): the shut-down skips what
//                               only waits (delivery to the collector) and
//                               still does the rest
// A second signal in a phase does what the first did.
//
// The signals are blocked from the program's first code on (an entry of
// the executable's .preinit_array, which runs before any initialiser of the
// program or of its libraries): one that comes before this object exists
// stays pending and is taken by the constructor (start-up phase): Token()
// is cancelled before anything made after this object could begin work.
// Only a signal during the system's loading of the program, before any of
// its code, ends the process at once.
//
// A stop that takes longer than a stop should gets a look of its own: the
// check given to the constructor runs once, on the signal thread,
// kStopLingersAfterMs after the first signal, while this object lives
// (main's takes a display server that does not answer as gone, so a thread
// held in its wait reaches the way out). It delays the signals that come
// while it runs, not their effect.
//
// A last resort bounds every stop: once a signal came, the shut-down must
// begin (ShutDownBegins) within the limit given; otherwise some thread is
// stuck where nothing wakes it, and the signal thread logs that, ends the
// logger and ends the process with the given exit code.
//
// Ownership and threads: one object per process, made first thing in main
// and destroyed before main returns; a thread of its own task runner waits
// for the signals, and the destructor waits for it to end (within one poll
// slice, or the lingering stop's check while that runs). A signal after the destructor stays pending and blocked: it no
// longer ends the process. An exception out of a stop action ends the
// process where it was thrown, as it would on a thread of its own.
// SetStopAction, Token and ShutDownBegins may be called from any thread; the
// action runs on the signal thread, at most once per signal.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "base/cancellation.h"
#include "base/task_runner.h"

namespace pelrin_main {

// How long the shut-down may take to begin after the first stop signal
// before the process is ended without it. Longer than every wait a stop
// meets on its way out: the window's wait for the task (120 s), the device
// condition's request and the start-up's background reports.
inline constexpr std::chrono::milliseconds kStopToShutDownLimitMs{180'000};

// How long after the first stop signal the lingering stop's check runs:
// longer than a run on an answering display takes to leave its window or
// card loop, short beside the stop's own bounds.
inline constexpr std::chrono::milliseconds kStopLingersAfterMs{2'000};

class StopSignals {
 public:
  // `limit`: kStopToShutDownLimitMs, shorter for tests; `stuck_exit_code`:
  // the process's exit code when the limit passes; `when_stop_lingers`: the
  // lingering stop's check (empty: none), bounded by its own limits.
  StopSignals(std::chrono::milliseconds limit, int stuck_exit_code, std::function<void()> when_stop_lingers);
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

  // The shut-down begins: from now on no stop ends the process without it.
  void ShutDownBegins() { shut_down_begun_ = true; }

  // Tests only: waits until a stop signal is pending for the process (it is
  // blocked, so it stays pending), at most `limit`; true when one is.
  // Before this object exists.
  static bool WaitForPendingStop(std::chrono::milliseconds limit);

 private:
  void Watch();
  // Ends the process when the shut-down has not begun by `deadline`.
  void EndIfStuck(std::chrono::steady_clock::time_point deadline);

  std::mutex mutex_;
  std::function<void()> action_;  // under mutex_
  base::CancellationSource stop_;  // cancelled under mutex_
  std::atomic<bool> quit_{false};
  std::atomic<bool> shut_down_begun_{false};
  const std::chrono::milliseconds limit_;
  const int stuck_exit_code_;
  const std::function<void()> when_stop_lingers_;
  // The stop that was pending when this object was made (0: none); set
  // before the signal thread starts, read by it.
  int signal_before_ = 0;
  base::TaskRunner watcher_{1};
};

}  // namespace pelrin_main

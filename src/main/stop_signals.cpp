#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/logger.h"

namespace pelrin_main {
namespace {

// How often the signal thread looks whether it should end.
constexpr long kSignalPollNs = 100'000'000;
// How often the tests' wait looks for a pending stop.
constexpr std::chrono::milliseconds kPendingPollMs{10};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The program's first code: every thread made later inherits the block, so
// a stop that comes before the signal thread waits for it stays pending.
// Programs the installer starts get an empty mask back
// (platform::DefaultSignalsSpawnAttr).
void BlockStopSignalsAtLoad(int, char**, char**) {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// Only an executable's .preinit_array runs before the libraries' initialisers.
__attribute__((section(".preinit_array"), used)) void (*const kBlockStopSignalsAtLoad)(int, char**, char**) =
    &BlockStopSignalsAtLoad;

StopSignals::StopSignals(std::chrono::milliseconds limit, int stuck_exit_code,
                         std::function<void()> when_stop_lingers)
    : limit_(limit), stuck_exit_code_(stuck_exit_code), when_stop_lingers_(std::move(when_stop_lingers)) {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Taken here rather than by the thread: left to the thread, the start-up
  // would race it and could begin work (a request, a verdict) that a stop
  // given before the program ran should never see.
  const timespec no_wait{0, 0};
  const int pending = sigtimedwait(&set, nullptr, &no_wait);
  if (pending > 0) {
    signal_before_ = pending;
    stop_.Cancel();
  }
  if (!watcher_.PostTerminatingOnThrow("stop signal watch", [this](const base::CancellationToken&) { Watch(); })) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "stop signal watch not started");
  }
}

StopSignals::~StopSignals() {
  quit_ = true;
  watcher_.Join();
}

bool StopSignals::SetStopAction(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (action && stop_.IsCancelled()) return false;
  action_ = std::move(action);
  return true;
}

bool StopSignals::WaitForPendingStop(std::chrono::milliseconds limit) {
  const sigset_t stops = StopSet();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0) {
      for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&stops, signal) == 1 && sigismember(&pending, signal) == 1) return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const timespec slice{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kPendingPollMs).count()};
    nanosleep(&slice, nullptr);
  }
}

void StopSignals::EndIfStuck(std::chrono::steady_clock::time_point deadline) {
  if (shut_down_begun_.load() || std::chrono::steady_clock::now() < deadline) return;
  LogFormat("stop signal: the shut-down did not begin within {} ms; ending the process with {}")(limit_.count(),
                                                                                              stuck_exit_code_);
  Logger::Instance().Stop();
  _exit(stuck_exit_code_);
}

void StopSignals::Watch() {
  using Clock = std::chrono::steady_clock;
  // Plain time points, `kNever` for none: g++ 12 cannot follow an optional's
  // engaged flag through this loop and warns of a read before its set.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  const sigset_t set = StopSet();
  const timespec slice{0, kSignalPollNs};
  Clock::time_point deadline = kNever;
  // When the lingering stop's check is due; never once it ran.
  Clock::time_point check_due = kNever;
  const auto first_stop = [&] {
    const auto now = Clock::now();
    deadline = now + limit_;
    if (when_stop_lingers_) check_due = now + kStopLingersAfterMs;
  };
  if (signal_before_ > 0) {
    first_stop();
    LogFormat("signal {}: stopping the run")(signal_before_);
  }
  while (!quit_.load()) {
    const int signal = sigtimedwait(&set, nullptr, &slice);
    if (deadline != kNever) EndIfStuck(deadline);
    if (check_due != kNever && Clock::now() >= check_due && !quit_.load()) {
      check_due = kNever;
      when_stop_lingers_();
    }
    if (signal < 0) continue;  // EAGAIN (time slice over) or EINTR
    if (deadline == kNever) first_stop();
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      action = action_;
      if (!action) stop_.Cancel();
    }
    if (!action) {
      LogFormat("signal {}: stopping the run")(signal);
      continue;
    }
    LogFormat("signal {}: cancelling the install task")(signal);
    action();
  }
}

}  // namespace pelrin_main

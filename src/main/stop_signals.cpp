#include "stop_signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "base/logger.h"

namespace pelrin_main {
namespace {

// How often the signal thread looks whether it should end.
constexpr long kSignalPollNs = 100'000'000;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

void StopSignals::Watch() {
  const sigset_t set = StopSet();
  const timespec slice{0, kSignalPollNs};
  while (!quit_.load()) {
    const int signal = sigtimedwait(&set, nullptr, &slice);
    if (signal < 0) continue;  // EAGAIN (time slice over) or EINTR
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

#include "base/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex lock;
  std::condition_variable changed;
};

bool CancellationToken::IsCancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }

bool CancellationToken::WaitFor(std::chrono::steady_clock::duration timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

bool CancellationToken::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) {
    // Nothing can cancel this token: a plain sleep on the same clock.
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_until(guard, deadline, [&] { return state_->cancelled.load(); });
}

CancellationSource::CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}

void CancellationSource::Cancel() {
  {
    std::lock_guard guard(state_->lock);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->changed.notify_all();
}

bool CancellationSource::IsCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

}  // namespace base

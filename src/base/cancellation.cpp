#include "base/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

struct CancellationToken::State {
  struct Registration {
    std::uint64_t id;
    std::function<void()> callback;
  };

  std::atomic<bool> cancelled{false};
  std::mutex lock;
  std::condition_variable changed;
  // Under `lock`: callbacks not yet run, and the one the cancelling thread
  // runs now (0 when none) with that thread, so a deregistration can wait for
  // it, unless it comes from the callback itself.
  std::list<Registration> callbacks;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;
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
  using State = CancellationToken::State;
  State& state = *state_;
  std::unique_lock guard(state.lock);
  if (state.cancelled.load(std::memory_order_relaxed)) {
    // The first Cancel runs the callbacks; a later one returns once they
    // have run, unless a callback itself cancels again.
    if (state.running_id != 0 && state.running_thread == std::this_thread::get_id()) return;
    state.callback_done.wait(guard, [&] { return state.callbacks.empty() && state.running_id == 0; });
    return;
  }
  state.cancelled.store(true, std::memory_order_release);
  state.changed.notify_all();
  // One at a time, outside the lock, so a callback may take locks of its own
  // and may deregister itself or others.
  while (!state.callbacks.empty()) {
    State::Registration next = std::move(state.callbacks.front());
    state.callbacks.pop_front();
    state.running_id = next.id;
    state.running_thread = std::this_thread::get_id();
    guard.unlock();
    next.callback();
    guard.lock();
    state.running_id = 0;
    state.callback_done.notify_all();
  }
}

bool CancellationSource::IsCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationCallback::CancellationCallback(const CancellationToken& token, std::function<void()> callback) {
  if (!token.state_) return;
  {
    std::lock_guard guard(token.state_->lock);
    if (!token.state_->cancelled.load(std::memory_order_relaxed)) {
      id_ = token.state_->next_id++;
      token.state_->callbacks.push_back({id_, std::move(callback)});
      state_ = token.state_;
      return;
    }
  }
  callback();
}

CancellationCallback::~CancellationCallback() {
  if (!state_) return;
  using State = CancellationToken::State;
  State& state = *state_;
  std::unique_lock guard(state.lock);
  for (auto it = state.callbacks.begin(); it != state.callbacks.end(); ++it) {
    if (it->id == id_) {
      state.callbacks.erase(it);
      return;
    }
  }
  // Not queued any more: it ran, or runs now.
  if (state.running_id == id_ && state.running_thread != std::this_thread::get_id()) {
    state.callback_done.wait(guard, [&] { return state.running_id != id_; });
  }
}

}  // namespace base

#pragma once
// Cancellation of long operations. A CancellationSource owns the request to
// stop; the CancellationTokens it hands out let an operation ask whether it
// should stop and sleep in a way that a cancel ends at once.
//
// Sources and tokens are cheap to copy and share one state; every member is
// thread-safe. Cancelling is one-way: once cancelled, a source stays so.
// All waits measure time on the steady clock, so a change of the wall clock
// neither shortens nor lengthens them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

class CancellationSource;

class CancellationToken {
 public:
  // A token that is never cancelled (for callers that cannot cancel).
  CancellationToken() = default;

  [[nodiscard]] bool IsCancelled() const;
  // False for a default-made token, which nothing can cancel (a caller may
  // then skip watching it).
  [[nodiscard]] bool CanBeCancelled() const { return state_ != nullptr; }

  // Sleeps until the token is cancelled or `timeout` has passed. True when it
  // was cancelled (before or during the wait).
  [[nodiscard]] bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  // The same up to a point in time.
  [[nodiscard]] bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class CancellationSource;
  friend class CancellationCallback;
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource();

  [[nodiscard]] CancellationToken Token() const { return CancellationToken(state_); }
  // Cancels every token of this source, wakes their waits and runs their
  // CancellationCallbacks. Returns once every callback registered before it
  // has run, also when another thread's Cancel runs them (a Cancel from
  // inside a callback returns at once).
  void Cancel();
  [[nodiscard]] bool IsCancelled() const;

 private:
  std::shared_ptr<CancellationToken::State> state_;
};

// Runs code when a token is cancelled: what wakes a wait that does not sleep
// on the token itself (a queue's condition variable, a transfer's own stop).
//
// Owns one registration of `callback` with the token's source, for its own
// lifetime. Construction with a token that is already cancelled runs the
// callback at once on the constructing thread; otherwise the first Cancel
// runs it on the cancelling thread, after the cancelled state is visible to
// every token. A default-made token never runs it. The callback runs at most
// once and must not throw.
//
// Destruction deregisters. Once the destructor returns, the callback is not
// running and never will run: a destructor racing a Cancel that already
// started the callback on another thread waits for it to end. Destroying the
// registration from inside its own callback is allowed (it does not wait for
// itself). Construction and destruction may happen on any thread; one
// registration must not be destroyed by two threads.
class CancellationCallback {
 public:
  CancellationCallback(const CancellationToken& token, std::function<void()> callback);
  ~CancellationCallback();
  CancellationCallback(const CancellationCallback&) = delete;
  CancellationCallback& operator=(const CancellationCallback&) = delete;

 private:
  std::shared_ptr<CancellationToken::State> state_;  // null when nothing can run the callback any more
  std::uint64_t id_ = 0;
};

}  // namespace base

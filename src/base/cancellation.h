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
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource();

  [[nodiscard]] CancellationToken Token() const { return CancellationToken(state_); }
  // Cancels every token of this source and wakes their waits.
  void Cancel();
  [[nodiscard]] bool IsCancelled() const;

 private:
  std::shared_ptr<CancellationToken::State> state_;
};

}  // namespace base

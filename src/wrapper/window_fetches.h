#pragma once
// The installer window's background fetches (the support-group
// configuration, the carousel images): network work that may outlast the
// window that started it. They run on one process-wide worker and end by
// cancellation, never by the process's exit cutting them off while the
// objects they use (logger, MultiInst, GlobalConfig) are being destroyed.
//
// Ownership: a WindowFetch is its starter's handle of one fetch; cancelling
// or releasing the handle cancels the fetch and returns at once (it never
// waits for it). The worker and the list of fetches still out belong to the
// process and are never destroyed, so a fetch that outlives its window and
// handle still finds them.
//
// Threads: every function and every handle member is thread-safe. A fetch's
// body runs on a worker thread with a token that its handle's Cancel and
// StopWindowFetches cancel; a body looks at it in every wait (the HTTP
// clients take it).
//
// After StopWindowFetches: every fetch was cancelled and none starts any
// more (StartWindowFetch hands back a cancelled handle and runs nothing).
// When it returned true no body runs any more and what they use may go.
// When it returned false a body ignored its token for the whole wait; it
// keeps running on its own (logged) and the caller goes on.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/cancellation.h"

namespace wrapper {

// How long the program's shut-down waits for the cancelled fetches. A
// cancelled request ends within about a second (the HTTP clients look at
// their token that often), so this is room for a loaded machine.
inline constexpr std::chrono::milliseconds kWindowFetchesStopWaitMs{5000};

class WindowFetch {
 public:
  // No fetch (Cancel does nothing).
  WindowFetch() = default;
  explicit WindowFetch(base::CancellationSource source) : source_(std::move(source)) {}
  ~WindowFetch() { Cancel(); }
  WindowFetch(WindowFetch&& other) noexcept;
  WindowFetch& operator=(WindowFetch&& other) noexcept;
  WindowFetch(const WindowFetch&) = delete;
  WindowFetch& operator=(const WindowFetch&) = delete;

  // Asks the fetch to give up; returns at once. Any thread, any number of
  // times.
  void Cancel();

 private:
  std::optional<base::CancellationSource> source_;
};

using WindowFetchBody = std::function<void(const base::CancellationToken& cancel)>;

// Runs `body` on the window fetches' worker; `name` labels it in log lines.
// What `body` holds is released on the worker once it has ended. After
// StopWindowFetches (or when no thread could be started) `body` never runs
// and the handle comes back cancelled.
[[nodiscard]] WindowFetch StartWindowFetch(std::string name, WindowFetchBody body);

// The program's shut-down: cancels every fetch still out, refuses new ones
// and waits until none runs, at most `timeout`. True when none runs.
[[nodiscard]] bool StopWindowFetches(std::chrono::steady_clock::duration timeout = kWindowFetchesStopWaitMs);

// Fetches started whose body has not ended (or been dropped) yet.
[[nodiscard]] int WindowFetchesRunningForTesting();

}  // namespace wrapper

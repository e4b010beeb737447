#pragma once
// The product-exit watcher of the installer window in the app-install mode:
// once the product has been asked to install the app, the window waits for
// the user to close the product and then moves to its completion page
// (which ends the installer).
//
// The watch never touches the window: it keeps only the window's handle and
// posts one message to it, which the window handles on its own thread. It
// ends without posting when it is stopped (the owner going away stops it)
// or when the window is gone by the time it would post.
//
// Ownership and threads: the object owns the watch's thread; Start and Stop
// run on the owner's thread (the window's). The destructor stops the watch
// and waits for its thread, which only ever sleeps or takes one process
// snapshot, so the wait is short.
#include <atomic>
#include <chrono>
#include <functional>

#include "base/cancellation.h"
#include "base/task_runner.h"
#include "platform/window.h"

namespace wrapper {

// The first look for the product comes this long after the start (two
// pauses of 5 s), the next ones this far apart while the product runs.
inline constexpr std::chrono::milliseconds kProductExitFirstLookMs{10000};
inline constexpr std::chrono::milliseconds kProductExitPollMs{5000};

// The body of a watch: waits for the first look, then looks for a running
// "Pelrin.exe" (case-insensitive, one process snapshot; one that cannot be
// read counts as no product) until none runs, then sets `gone` (when given)
// and posts `message` (WPARAM 0, LPARAM 0) to `window`. True when the
// message was posted; false when `stop` was cancelled first or the post
// failed (the window is gone).
bool WatchProductExit(const base::CancellationToken& stop, platform::HWND window, platform::UINT message,
                      std::atomic<bool>* gone = nullptr);

class ProductExitWatch {
 public:
  ProductExitWatch() = default;
  ~ProductExitWatch();
  ProductExitWatch(const ProductExitWatch&) = delete;
  ProductExitWatch& operator=(const ProductExitWatch&) = delete;

  // Starts a watch for `window` unless one runs already (both would post
  // the same message). False when none could be started.
  bool Start(platform::HWND window, platform::UINT message);
  // Cancels the watch and waits for its thread; later Starts are refused.
  void Stop();
  [[nodiscard]] bool IsRunning() const { return running_.load(); }
  // True once a watch found the product gone: the window's message is then
  // its own, not someone else's post.
  [[nodiscard]] bool ProductGone() const { return gone_.load(); }

 private:
  base::TaskRunner runner_{1};
  std::atomic<bool> running_{false};
  std::atomic<bool> gone_{false};
};

// The two waits above, shortened by tests (zero or negative: the built-in
// values again). Any thread; read when a watch starts.
void SetProductExitTimesForTesting(std::chrono::milliseconds first_look, std::chrono::milliseconds poll);
// Whether the product runs, asked by tests of their own product instead of
// every Pelrin.exe of the machine (empty: the process lookup again). Any
// thread; read when a watch starts.
void SetProductRunsProbeForTesting(std::function<bool()> probe);

}  // namespace wrapper

/*
 * Watches for the product's process to end and then posts one message to the installer window, on
 * a one-thread TaskRunner. Start posts WatchProductExit with the runner's stop token, and Stop
 * cancels and joins it. The wait lengths and the probe come from atomics and a mutex-guarded
 * function that tests can replace, and they are read when a watch starts.
 */
#include "wrapper/install_window/product_exit_watch.h"

#include <mutex>

#include "base/logger.h"
#include "base/process_util.h"
#include "platform/wide.h"

namespace wrapper {
namespace {

constexpr char16_t kProductProgramName[] = u"Pelrin.exe";

std::atomic<std::int64_t> g_first_look_ms{0};
std::atomic<std::int64_t> g_poll_ms{0};

std::chrono::milliseconds FirstLook() {
  const std::int64_t ms = g_first_look_ms.load();
  // Zero or negative counts as unset, so a stored 0 gives the built-in 10000 ms.
  return ms > 0 ? std::chrono::milliseconds(ms) : kProductExitFirstLookMs;
}

std::chrono::milliseconds Poll() {
  const std::int64_t ms = g_poll_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kProductExitPollMs;
}

bool LookForProduct() { return GetProcessIdByName(WString(kProductProgramName)) != 0; }

std::mutex g_probe_mutex;
std::function<bool()> g_probe;  // under g_probe_mutex

std::function<bool()> ProductRunsProbe() {
  std::lock_guard lock(g_probe_mutex);
  // The probe is returned as a copy, so replacing it later does not change a watch already
  // running.
  return g_probe ? g_probe : std::function<bool()>(LookForProduct);
}

}  // namespace

bool WatchProductExit(const base::CancellationToken& stop, platform::HWND window, platform::UINT message,
                      std::atomic<bool>* gone) {
  const std::function<bool()> product_runs = ProductRunsProbe();
  // A true WaitFor ends the watch before any process lookup or post.
  if (stop.WaitFor(FirstLook())) return false;
  const std::chrono::milliseconds poll = Poll();
  while (product_runs()) {
    if (stop.WaitFor(poll)) return false;
  }
  // Checked again because the probe can report no product after a cancel landed between waits, and
  // a stopped watch must not post.
  if (stop.IsCancelled()) return false;
  if (gone != nullptr) gone->store(true);
  if (!platform::PostMessageW(window, message, 0, 0)) {
    LogFormat("product exited, window gone, error {}")(platform::GetLastError());
    return false;
  }
  LogFormat("product exited, leave installing page")();
  return true;
}

ProductExitWatch::~ProductExitWatch() { Stop(); }

bool ProductExitWatch::Start(platform::HWND window, platform::UINT message) {
  // exchange lets a second Start return true without posting a second watcher.
  if (running_.exchange(true)) return true;
  const bool posted = runner_.Post("product_exit_watcher", [this, window, message](const base::CancellationToken& stop) {
    (void)WatchProductExit(stop, window, message, &gone_);
    // The task clears this itself, so IsRunning turns false whenever a watch ends, posted or not.
    running_.store(false);
  });
  if (!posted) {
    running_.store(false);
    LogFormat("product exit watcher not started")();
  }
  return posted;
}

void ProductExitWatch::Stop() {
  runner_.Cancel();
  runner_.Join();
}

void SetProductRunsProbeForTesting(std::function<bool()> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_probe = std::move(probe);
}

void SetProductExitTimesForTesting(std::chrono::milliseconds first_look, std::chrono::milliseconds poll) {
  g_first_look_ms.store(first_look.count());
  g_poll_ms.store(poll.count());
}

}  // namespace wrapper

#include "wrapper/install_window/product_exit_watch.h"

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
  return ms > 0 ? std::chrono::milliseconds(ms) : kProductExitFirstLookMs;
}

std::chrono::milliseconds Poll() {
  const std::int64_t ms = g_poll_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kProductExitPollMs;
}

bool ProductRuns() { return GetProcessIdByName(WString(kProductProgramName)) != 0; }

}  // namespace

bool WatchProductExit(const base::CancellationToken& stop, platform::HWND window, platform::UINT message) {
  if (stop.WaitFor(FirstLook())) return false;
  const std::chrono::milliseconds poll = Poll();
  while (ProductRuns()) {
    if (stop.WaitFor(poll)) return false;
  }
  if (stop.IsCancelled()) return false;
  if (!platform::PostMessageW(window, message, 0, 0)) {
    LogFormat("product exited, window gone, error {}")(platform::GetLastError());
    return false;
  }
  LogFormat("product exited, leave installing page")();
  return true;
}

ProductExitWatch::~ProductExitWatch() { Stop(); }

bool ProductExitWatch::Start(platform::HWND window, platform::UINT message) {
  if (running_.exchange(true)) return true;
  const bool posted = runner_.Post("product_exit_watcher", [this, window, message](const base::CancellationToken& stop) {
    (void)WatchProductExit(stop, window, message);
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

void SetProductExitTimesForTesting(std::chrono::milliseconds first_look, std::chrono::milliseconds poll) {
  g_first_look_ms.store(first_look.count());
  g_poll_ms.store(poll.count());
}

}  // namespace wrapper

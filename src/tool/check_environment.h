#pragma once
// The watcher of the product's environment check. After an install the
// product runs a check of its own while the installer's window is still
// open; the watcher waits until the product's web view has loaded, then asks
// the product every 2 s (query 1 to client type 10020) whether the check is
// alive, and reads the time the product last reported it started
// (impl::EnvCheckStartTime). Sixteen failed polls in a row tell the window,
// once, that the check timed out (state 11), and end the watch.
//
// IsWebviewReady and IsEnvironmentCheckWorking block the calling thread for
// one query (up to about 2 s); any thread. WatchEnvironmentCheck is the body
// of the watcher's thread; EnvironmentCheckWatcher owns that thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/task_runner.h"

namespace impl {
class IInstallNotify;
}

namespace diagnosis {

// The product's answer to query 1.
struct StoreStateReply {
  bool state = false;
  std::optional<bool> webview_loaded = false;
};
// "state" is required and must be a boolean; "webview_loaded" is read when
// present and not null, and must then be a boolean (left false otherwise).
// Throws the JSON library's error for anything else, or for a reply that is
// no object.
void from_json(const nlohmann::json& j, StoreStateReply& reply);

inline constexpr std::chrono::milliseconds kEnvCheckPollIntervalMs{2000};
inline constexpr int kWebviewPollAttempts = 15;
// More failed polls in a row than this end the watch with state 11.
inline constexpr int kMaxFailedEnvCheckPolls = 15;
// The product's last "started" report may be at most this old.
inline constexpr std::int64_t kEnvCheckMaxAgeNs = 3'000'000'000;
inline constexpr std::uint64_t kStoreStateQueryTimeoutMs = 1000;

// True when a Pelrin.exe runs and answers that its state is good and its
// web view has loaded.
[[nodiscard]] bool IsWebviewReady();
// True when a Pelrin.exe runs, answers that its state is good, and reported
// its environment check started at most kEnvCheckMaxAgeNs ago.
[[nodiscard]] bool IsEnvironmentCheckWorking();

// The two questions the watch asks of the product: the functions above,
// unless a test asks its own.
struct EnvCheckProbes {
  std::function<bool()> is_webview_ready = IsWebviewReady;
  std::function<bool()> is_check_working = IsEnvironmentCheckWorking;
};

// The watch: the web-view phase (up to kWebviewPollAttempts polls, skipped
// when `product_was_running`), then the check polls until `stop` is
// cancelled or the check timed out. A stop ends the wait between polls at
// once; a poll that runs finishes first. `notify` hears only the time-out,
// and nothing once `stop` is cancelled.
void WatchEnvironmentCheck(const base::CancellationToken& stop, bool product_was_running,
                           impl::IInstallNotify* notify, const EnvCheckProbes& probes = EnvCheckProbes());

// The watcher's thread: runs WatchEnvironmentCheck from construction until
// the watch ends or the object goes away. Destroying it (or Stop) cancels
// the watch and waits for the thread, up to kStopWaitMs; `notify` must
// outlive the object. Owned and stopped by one thread (the window's).
class EnvironmentCheckWatcher {
 public:
  static constexpr std::chrono::milliseconds kStopWaitMs{30000};

  EnvironmentCheckWatcher(bool product_was_running, impl::IInstallNotify* notify,
                          EnvCheckProbes probes = EnvCheckProbes());
  ~EnvironmentCheckWatcher();
  EnvironmentCheckWatcher(const EnvironmentCheckWatcher&) = delete;
  EnvironmentCheckWatcher& operator=(const EnvironmentCheckWatcher&) = delete;

  // Cancels the watch and waits for its thread; true when it ended in time.
  bool Stop();

 private:
  base::TaskRunner runner_{1};
};

// The pause between polls; tests shorten it. Any thread.
void SetEnvCheckPollIntervalForTesting(std::chrono::milliseconds interval);

}  // namespace diagnosis

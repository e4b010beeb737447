/*
 * Answers two yes-or-no questions about the product's environment check by sending query 1 to a
 * running product process, and runs the poll loop that asks them. AskRunningProduct is the shared
 * first step: it checks that the process exists, then blocks on the query. IsWebviewReady converts
 * the reply strictly through from_json, while IsEnvironmentCheckWorking reads "state" loosely and
 * adds an age test against impl::EnvCheckStartTime. WatchEnvironmentCheck calls both through
 * EnvCheckProbes so tests can swap them, pausing PollInterval between polls.
 * EnvironmentCheckWatcher runs the watch on its single-thread runner and cancels it on Stop or
 * destruction.
 */
#include "tool/check_environment.h"

#include <atomic>
#include <future>
#include <source_location>

#include "base/logger.h"
#include "base/process_util.h"
#include "impl/control_messages.h"
#include "impl/install_notify.h"
#include "impl/install_status.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_query.h"

namespace diagnosis {
namespace {

constexpr char16_t kProductProgramName[] = u"Pelrin.exe";

// Kept in milliseconds as an atomic integer so that a test thread can change the pause while a
// watch thread reads it; it starts at 2000.
std::atomic<std::int64_t> g_poll_interval_ms{kEnvCheckPollIntervalMs.count()};

std::chrono::milliseconds PollInterval() { return std::chrono::milliseconds(g_poll_interval_ms.load()); }

// A process id of 0 is taken to mean that no process of that name was found.
bool ProductRuns() { return GetProcessIdByName(WString(kProductProgramName)) != 0; }

// Query 1 to the product. The product runs as the desktop user and receives
// in its own scope; the messaging layer's rule for this target asks it where
// it has joined (a fixed global scope would never reach an unelevated one).
std::optional<nlohmann::json> QueryStoreState() {
  // The trailing get() blocks the calling thread until the future holds a result; the timeout
  // passed is kStoreStateQueryTimeoutMs (1000), and an empty optional means no answer.
  return ipc::IpcQuerier::Query<nlohmann::json>(ipc::ClientType::kDAdUzorodo, ipc::kQueryStoreState, nullptr,
                                                kStoreStateQueryTimeoutMs, std::nullopt, false)
      .get();
}

// Query 1 to a running product, the first step of both probes; nothing
// when no product runs or it gave no answer (logged under the caller's name,
// as each probe logs).
std::optional<nlohmann::json> AskRunningProduct(
    const std::source_location& caller = std::source_location::current()) {
  if (!ProductRuns()) {
    // Passing caller makes this log line carry the probe's location rather than this helper's.
    LogFormat("process not exist", Logger::CurrentThreadId(), caller)();
    return std::nullopt;
  }
  std::optional<nlohmann::json> answer = QueryStoreState();
  if (!answer) LogFormat("query store state failed. not get value", Logger::CurrentThreadId(), caller)();
  return answer;
}

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void from_json(const nlohmann::json& j, StoreStateReply& reply) {
  // Reset first, so that a reply whose key is missing or null ends up false rather than keeping an
  // earlier value.
  reply.webview_loaded = false;
  // at() throws when the key is missing and get<bool>() throws when the value is no boolean; both
  // errors are nlohmann::json::exception, which IsWebviewReady catches.
  reply.state = j.at("state").get<bool>();
  const auto it = j.find("webview_loaded");
  if (it != j.end() && !it->is_null()) reply.webview_loaded = it->get<bool>();
}

bool IsWebviewReady() {
  const std::optional<nlohmann::json> answer = AskRunningProduct();
  if (!answer) return false;
  try {
    const StoreStateReply reply = answer->get<StoreStateReply>();
    // Both must hold: for example, {"state":true} alone leaves webview_loaded false and falls
    // through to the invalid-value log.
    if (reply.state && reply.webview_loaded.value_or(false)) return true;
    LogFormat("query store state failed. value invalid")();
  } catch (const nlohmann::json::exception&) {
    LogFormat("query store json failed")();
  }
  return false;
}

bool IsEnvironmentCheckWorking() {
  const std::optional<nlohmann::json> answer = AskRunningProduct();
  if (!answer) return false;
  // Unlike IsWebviewReady this path never throws: a non-object answer, a missing key or a
  // non-boolean state all reach the invalid-value log.
  const auto state = answer->is_object() ? answer->find("state") : answer->end();
  if (answer->is_object() && state != answer->end() && state->is_boolean() && state->get<bool>()) {
    // Age of the product's last start report on the steady clock: a start 2.5 s ago gives
    // 2'500'000'000 ns, within the 3 s limit, while a start 4 s ago takes the timestamp log.
    const std::int64_t age_ns = SteadyNowNs() - impl::EnvCheckStartTime.load();
    if (age_ns <= kEnvCheckMaxAgeNs) return true;
    LogFormat("query store state failed. timestamp not match")();
    return false;
  }
  LogFormat("query store state failed. value invalid")();
  return false;
}

void WatchEnvironmentCheck(const base::CancellationToken& stop, bool product_was_running,
                           impl::IInstallNotify* notify, const EnvCheckProbes& probes) {
  // A product that already ran skips the web-view wait. Otherwise up to 15 polls run, about 30 s
  // at the default pause, ending early on the first ready answer or a cancel. Running out of
  // attempts still goes on to the check polls.
  if (!product_was_running) {
    for (int attempt = 0; attempt < kWebviewPollAttempts; ++attempt) {
      if (stop.IsCancelled()) break;
      if (probes.is_webview_ready()) {
        LogFormat("pelrin process exist")();
        break;
      }
      LogFormat("check webview failed")();
      (void)stop.WaitUntil(std::chrono::steady_clock::now() + PollInterval());
    }
  }
  // Counts only consecutive failures, because any success resets it; the time-out needs 16
  // failures in a row (failures > 15), about 32 s at the default pause.
  int failures = 0;
  for (;;) {
    if (stop.IsCancelled()) return;
    if (probes.is_check_working()) {
      LogFormat("check env working success")();
      failures = 0;
    } else {
      LogFormat("check env working failed")();
      ++failures;
    }
    if (failures > kMaxFailedEnvCheckPolls) {
      LogFormat("check env working failed to many times. notify time out")();
      // A stopped watch has no window left to tell.
      if (notify != nullptr && !stop.IsCancelled()) {
        impl::InstallStatus status;
        status.state = impl::kStateEnvCheckTimeout;
        notify->NotifyInstallCtrl(status);
      }
      // The watch ends right after the notification, so the window hears the time-out at most
      // once.
      return;
    }
    (void)stop.WaitUntil(std::chrono::steady_clock::now() + PollInterval());
  }
}

EnvironmentCheckWatcher::EnvironmentCheckWatcher(bool product_was_running, impl::IInstallNotify* notify,
                                                 EnvCheckProbes probes) {
  // probes is moved into the task; when Post returns false the watch never runs, and only the log
  // line records it.
  if (!runner_.Post("env_check_watcher",
                    [product_was_running, notify, probes = std::move(probes)](const base::CancellationToken& stop) {
                      WatchEnvironmentCheck(stop, product_was_running, notify, probes);
                    })) {
    LogFormat("environment check watcher not started")();
  }
}

// Stop's result is dropped here, so a watch still running after 30 s is only logged.
EnvironmentCheckWatcher::~EnvironmentCheckWatcher() { (void)Stop(); }

bool EnvironmentCheckWatcher::Stop() {
  if (runner_.Shutdown(kStopWaitMs)) return true;
  LogFormat("environment check watcher still running after {} ms")(kStopWaitMs.count());
  return false;
}

void SetEnvCheckPollIntervalForTesting(std::chrono::milliseconds interval) {
  g_poll_interval_ms.store(interval.count());
}

}  // namespace diagnosis

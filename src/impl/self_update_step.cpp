/*
 * Implements the installer's self-update. ReadSelfUpdateSettings snapshots the configuration.
 * HandleSelfUpdate asks whether a newer installer exists, downloads it, releases the singleton
 * mutex, starts the new installer detached with options built from the settings and the window,
 * then waits for the child's ready signal. An empty result lets the current task go on installing,
 * while a code ends the task with that code. When the child fails to start or ends unready,
 * TakeBackSingleton decides between continuing and stopping with 101.
 */
#include "impl/self_update_step.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/command_line.h"
#include "base/launch.h"
#include "base/logger.h"
#include "base/privilege.h"
#include "global_config/global_config.h"
#include "impl/task_reports.h"
#include "platform/json_input.h"
#include "platform/window.h"
#include "tool/installer_singleton.h"
#include "tool/self_update.h"

namespace impl {
namespace {

// Update-end results and update-exception types of the reports.
constexpr std::int32_t kUpdateStarted = 0;
constexpr std::int32_t kUpdateDownloadFailed = 1;
constexpr std::int32_t kUpdateStartFailed = 2;
constexpr std::int32_t kExceptionContinuedAlone = 1;
constexpr std::int32_t kExceptionSingletonLost = 2;
constexpr std::int32_t kExceptionNoReadySignal = 3;
// How often the wait looks whether the child still runs.
constexpr std::int64_t kChildPollMs = 50;

std::atomic<std::int64_t> g_child_ready_wait_ms{kChildReadyWaitMs};

// Does nothing when the window is gone; the weak pointer is held only for the call.
void NotifyState(const std::weak_ptr<IInstallNotify>& notify, std::int32_t state) {
  InstallStatus status;
  status.state = state;
  if (auto window = notify.lock()) window->NotifyInstallCtrl(status);
}

// Takes the singleton back after the child did not take over: empty when
// this task goes on, 101 when another installer holds it now.
std::optional<std::int32_t> TakeBackSingleton(const SelfUpdateSettings& s, const std::weak_ptr<IInstallNotify>& notify) {
  if (!tool::AcquireSingletonMutex(s.channel_id, s.install_action, s.elevated)) {
    LogFormat("continue myself")();
    ReportUpdateException(kExceptionContinuedAlone);
    return std::nullopt;
  }
  LogFormat("too bad! get singleton mutex failed")();
  NotifyState(notify, kStateAnotherInstallerRunning);
  ReportUpdateException(kExceptionSingletonLost);
  // State 13 has been sent, and 101 ends the task as having lost the singleton.
  return kInstSingletonLost;
}

enum class ChildOutcome { kReady, kEndedUnready, kStillRunning };

// Waits for the ready signal up to the wait's end. A child that ended keeps
// the rest of the wait for a signal it sent before it ended (still on its
// way to the task); only at the end does its end count.
ChildOutcome WaitForChild(const std::shared_future<std::int32_t>& child_ready, platform::ProcessHandle& child) {
  // The wait length is read once, so a later test setting does not change a wait already running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_child_ready_wait_ms.load());
  bool ended = false;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Until the child ends, the wait is cut into 50 ms slices so its end is seen; after that, one
    // slice covers the rest. Example: with a 5000 ms wait and a child that ends at 120 ms, slices
    // of 50 ms run until then, followed by one wait of about 4880 ms.
    const auto slice = ended ? deadline - now : std::min<std::chrono::steady_clock::duration>(
                                                    deadline - now, std::chrono::milliseconds(kChildPollMs));
    if (child_ready.valid() && child_ready.wait_for(slice) == std::future_status::ready) return ChildOutcome::kReady;
    // Without a future to wait on, the slice is slept through so the loop still reaches the
    // deadline.
    if (!child_ready.valid()) std::this_thread::sleep_for(slice);
    // A zero-timeout wait only polls for the process end, and a null handle is never polled, so it
    // counts as still running.
    if (!ended && child && child.Wait(0) == platform::WAIT_OBJECT_0) ended = true;
  }
  // One last check catches a signal that arrived right at the deadline.
  if (child_ready.valid() && child_ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    return ChildOutcome::kReady;
  }
  if (!ended && child && child.Wait(0) == platform::WAIT_OBJECT_0) ended = true;
  return ended ? ChildOutcome::kEndedUnready : ChildOutcome::kStillRunning;
}

}  // namespace

// Zero or negative values restore the default wait.
void SetChildReadyWaitForTesting(std::int64_t ms) { g_child_ready_wait_ms = ms > 0 ? ms : kChildReadyWaitMs; }

SelfUpdateSettings ReadSelfUpdateSettings() {
  SelfUpdateSettings s;
  s.elevated = IsProcessElevated();
  if (g_global_config == nullptr) return s;
  const GlobalConfig& config = *g_global_config;
  const InstallSource source = config.SourceSnapshot();
  s.disable_self_update = config.disable_self_update;
  s.channel_id = source.channel_id.value_or(0);
  s.app_id = source.app_id.value_or(std::string());
  s.sdk_product = config.sdk_product;
  s.install_action = config.install_action;
  // The start-up JSON already has the pseudo-protocol's text taken out; it
  // is the text for reports as well.
  s.install_source_json = config.install_source_json;
  s.install_source_report_json = config.install_source_json;
  try {
    // A source that cannot be converted leaves install_source null and keeps the error text;
    // BuildChildInstallSource logs that text and falls back to the start-up JSON.
    s.install_source = nlohmann::json(source);
  } catch (const nlohmann::json::exception& e) {
    s.install_source = nullptr;
    s.install_source_error = e.what();
  }
  s.install_mode_2 = IsInstallMode2();
  s.reinstall = IsReinstall();
  s.should_install_app = ShouldInstallApp();
  return s;
}

std::string BuildChildInstallSource(const SelfUpdateSettings& settings) {
  std::string text = settings.install_source_report_json;
  if (settings.install_source.is_null()) {
    LogFormat("generate install source failed. {}")(settings.install_source_error);
    return text;
  }
  nlohmann::json object = settings.install_source;
  if (!settings.install_source_json.empty()) {
    try {
      const nlohmann::json original = platform::ParseJson(settings.install_source_json);
      if (original.is_object()) {
        // Only extra_info and report_info are copied from the start-up JSON, replacing any values
        // the converted source had. A non-object or unparsable original adds nothing.
        for (const char* key : {"extra_info", "report_info"}) {
          if (original.contains(key)) object[key] = original.at(key);
        }
      }
    } catch (const nlohmann::json::exception& e) {
      LogFormat("json parse fail, message: {}")(e.what());
    }
  }
  try {
    // Strict error handling makes invalid UTF-8 throw, so the fallback text is kept instead of a
    // partly replaced string.
    text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    LogFormat("generate install source failed. {}")(e.what());
  }
  return text;
}

std::map<std::string, std::string> BuildChildOptions(const SelfUpdateSettings& settings,
                                                     const std::string& child_install_source,
                                                     platform::HWND window) {
  // Every child gets disable-self-update, use-outer-resource, the source text and a mode, and the
  // mode is 2 only when this run is in mode 2.
  std::map<std::string, std::string> options{{"disable-self-update", "1"},
                                             {"from-source", child_install_source},
                                             {"use-outer-resource", "1"},
                                             {"mode", settings.install_mode_2 ? "2" : "1"}};
  if (!settings.sdk_product.empty()) options["sdk-product"] = settings.sdk_product;
  // Without a window, no position or parent handle is passed; a failed GetWindowRect drops only
  // the position.
  if (window != nullptr) {
    platform::RECT rect;
    if (platform::GetWindowRect(window, &rect)) {
      options["window-left"] = std::to_string(rect.left);
      options["window-top"] = std::to_string(rect.top);
    }
    options["parent-installer-window-handle"] = std::to_string(platform::HandleToNumber(window));
  }
  return options;
}

std::optional<std::int32_t> HandleSelfUpdate(const SelfUpdateSettings& settings,
                                              const std::weak_ptr<IInstallNotify>& notify,
                                              const std::shared_future<std::int32_t>& child_ready,
                                              const base::CancellationToken& cancel) {
  if (settings.disable_self_update) {
    LogFormat("disable self update.")();
    return std::nullopt;
  }
  const auto info = tool::GetInstallerUpdateInfo(settings.install_source_report_json, cancel);
  // A cancel during the update query ends the step quietly, with no update reports.
  if (cancel.IsCancelled()) return std::nullopt;
  if (!info || info->need_update == 0) {
    LogFormat("not need self update")();
    return std::nullopt;
  }
  LogFormat("need self update")();
  ReportUpdateBegin();
  const auto path = tool::GetLatestInstaller(info->download_url, info->md5, cancel);
  // A failed download, cancelled or not, reports result 1 and lets this installer continue.
  if (!path && cancel.IsCancelled()) {
    ReportUpdateEnd(kUpdateDownloadFailed);
    return std::nullopt;
  }
  if (!path) {
    LogFormat("need self update but download installer failed. continue myself")();
    ReportUpdateEnd(kUpdateDownloadFailed);
    return std::nullopt;
  }
  // From here on the singleton is released, and every later path either ends as handed over or
  // goes through TakeBackSingleton.
  tool::ReleaseResourceForSelfUpdate(settings.should_install_app, settings.app_id);
  tool::ReleaseSingletonMutex(settings.channel_id, settings.install_action, settings.elevated);

  const std::string child_source = BuildChildInstallSource(settings);
  platform::HWND window = nullptr;
  if (auto host = notify.lock()) window = host->GetWindowHandle();
  const WString command_line = BuildCommandLine(BuildChildOptions(settings, child_source, window));
  platform::ProcessHandle child = StartDetachedProcess(*path, command_line);
  if (!child) {
    LogFormat("sub process create failed")();
    ReportUpdateEnd(kUpdateStartFailed);
    return TakeBackSingleton(settings, notify);
  }
  ReportUpdateEnd(kUpdateStarted);

  // In install mode 2, unless this is a reinstall, the child is not waited for and the task ends
  // as handed over at once.
  if (settings.install_mode_2 && !settings.reinstall) {
    child.Close();
    NotifyState(notify, kStateHandedOver);
    return kInstHandedOver;
  }
  const ChildOutcome outcome = WaitForChild(child_ready, child);
  // Nothing waits for the child's end from here on.
  child.Close();
  switch (outcome) {
    case ChildOutcome::kReady:
      return kInstHandedOver;
    case ChildOutcome::kEndedUnready:
      // Nobody would install: the child is gone without taking over.
      LogFormat("child installer ended before it was ready. continue myself")();
      return TakeBackSingleton(settings, notify);
    case ChildOutcome::kStillRunning:
      break;
  }
  // A child still running without a signal counts as having taken over: exception 3 is reported
  // and the task ends as handed over.
  LogFormat("wait for 5s. but not get msg from child. try work")();
  ReportUpdateException(kExceptionNoReadySignal);
  NotifyState(notify, kStateHandedOver);
  return kInstHandedOver;
}

}  // namespace impl

// Task and app status display of the installer window: the records other
// threads hand it (the task's statuses, the app store's status of the app
// it brings along, new installer parameters) travel as posted copies to the
// window's thread, which shows them on the installing page, locks and
// unlocks the close button, shows the cards and ends the window.
#include "wrapper/install_window/install_window.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/marks.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "ipc/installer_state_message.h"
#include "tool/cancel_uninstall.h"
#include "tool/continue_install_task.h"
#include "tool/launch_pelrin.h"
#include "ui/label.h"
#include "ui/progress.h"

namespace wrapper {
namespace {

// The installing page's status line. The blank before each number is
// U+3000, the ideographic space.
constexpr char kDownloadingFormat[] = "正在下载Pelrin组件...　{:.2f}%";
constexpr char kInstallingFormat[] = "正在{}{}，请稍候...";
constexpr char kPreparingText[] = "正在准备所需环境";
constexpr char kWithPercentFormat[] = "{}　{:.2f}%";
constexpr char kStartingEngineText[] = "正在启动虚拟化组件，请稍候...";
constexpr char kProductName[] = "Pelrin";
constexpr ui::Argb kFailureTextColour = 0xFFFF0055;
constexpr char kDefaultAppLogo[] = "img/sdk_qiv.png";

// The failure line by the task's exit code: the first row that applies.
struct FailureTextRule {
  bool sdk_window_only;        // only when GlobalConfig::install_ui is 1
  bool download_failure_only;  // only for the exit codes of a failed download
  const char* format;          // "{}" takes the exit code
};
constexpr FailureTextRule kFailureTexts[] = {
    {true, false, "安装失败，请重新尝试下载[{}]"},
    {false, true, "网络下载失败，请检查网络后重新安装[{}]"},
    {false, false, "安装失败，请重试[{}]"},
};
constexpr std::int32_t kDownloadFailureCodes[] = {1, 2, 6};

// GlobalConfig::install_ui of a window that serves the app store's SDK.
constexpr std::int32_t kSdkInstallUi = 1;
// The store's engine whose download end is also the end of the install.
constexpr char kMiniProgramEngine[] = "VADav";
constexpr char kEngineNameUnknown[] = "UNKNOWN";
constexpr char16_t kSdkMark[] = u"vavid.sdk.mark";
constexpr char kEndInstallState[] = "end_install";

// Above this fraction of the app's download the close button is locked.
constexpr double kAppDownloadLockFraction = 0.9;

// The app-store events the window acts on.
enum class AppEvent { kDownloading, kDownloadComplete, kError, kInstalling, kInstallComplete, kStopped, kOther };
struct AppEventName {
  std::string_view name;
  AppEvent event;
};
constexpr AppEventName kAppEvents[] = {
    {"app_downloading", AppEvent::kDownloading},
    {"app_download_complete", AppEvent::kDownloadComplete},
    {"app_download_error", AppEvent::kError},
    {"app_install_error", AppEvent::kError},
    {"app_install_start", AppEvent::kInstalling},
    {"app_installing", AppEvent::kInstalling},
    {"app_install_complete", AppEvent::kInstallComplete},
    {"app_download_pause", AppEvent::kStopped},
    {"app_download_removed", AppEvent::kStopped},
    {"kivoral_store_exit", AppEvent::kStopped},
};
// A start the store refused takes the error path, without its card.
constexpr std::string_view kAppDownloadStart = "app_download_start";
constexpr std::int32_t kStoreDownloadRefused = 50000003;

// The card of an app error by the store's code; any other code shows the
// generic app failure card.
struct StoreErrorCard {
  std::int32_t code;
  CardKind card;
};
constexpr StoreErrorCard kStoreErrorCards[] = {
    {50000005, CardKind::kInstallAppEnvUnsupported},  // the device cannot run the app
    {50000001, CardKind::kInstallAppWithdrawn},       // the app was withdrawn
};

AppEvent AppEventOf(std::string_view name) {
  for (const AppEventName& row : kAppEvents) {
    if (row.name == name) return row.event;
  }
  return AppEvent::kOther;
}

bool IsDownloadFailure(std::int32_t code) {
  for (const std::int32_t failure : kDownloadFailureCodes) {
    if (failure == code) return true;
  }
  return false;
}

std::string FailureText(bool sdk_window, std::int32_t exit_code) {
  for (const FailureTextRule& rule : kFailureTexts) {
    if (rule.sdk_window_only && !sdk_window) continue;
    if (rule.download_failure_only && !IsDownloadFailure(exit_code)) continue;
    return fmt::format(fmt::runtime(rule.format), exit_code);
  }
  return std::string();
}

// The store's fraction text as a number; nothing for a text that is not
// one whole finite decimal number.
std::optional<double> ParseFraction(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool HasCtrlFlag(std::uint32_t bit) { return (g_global_config->ctrl_flags & bit) != 0; }

std::string AppIdOfSource() { return g_global_config->SourceSnapshot().app_id.value_or(std::string()); }

}  // namespace

void InstallWindow::NotifyInstallCtrl(const impl::InstallStatus& status) {
  (void)posted_records.Post(kMsgInstallStatus, status);
}

void InstallWindow::NotifyAppInstallCtrl(const impl::AppInstallCtrl& ctrl) {
  (void)posted_records.Post(kMsgAppInstallCtrl, ctrl);
}

void InstallWindow::NotifyInstallerParamsChange(const impl::InstallerParams& params) {
  (void)posted_records.Post(kMsgInstallerParams, params);
}

platform::HWND InstallWindow::GetWindowHandle() { return window_handle.load(); }

ui::LRESULT InstallWindow::OnCreate() {
  const ui::LRESULT result = InstallUI::OnCreate();
  if (result != 0) return result;
  posted_records.Attach(GetHWND());
  // The space line needs the app information; asking for it here would
  // hold the window's thread on the network.
  if (g_global_config->app_info_json.Get().empty() &&
      !g_global_config->SourceSnapshot().app_id.value_or(std::string()).empty()) {
    app_info_fetch = StartWindowFetch("app information fetch",
                                      [window = GetHWND()](const base::CancellationToken& cancel) {
                                        FetchAppInfoForWindow(window, kAppInfoRetryMs, cancel);
                                      });
  }
  return result;
}

ui::LRESULT InstallWindow::HandleCustomMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param,
                                               bool& handled) {
  if (HandleStatusMessage(message, w_param)) {
    handled = true;
    return 0;
  }
  return InstallUI::HandleCustomMessage(message, w_param, l_param, handled);
}

bool InstallWindow::HandleStatusMessage(ui::UINT message, ui::WPARAM w_param) {
  if (IsExiting()) {
    // The installer is ending: what the stopping task still reports (its
    // cancel, say) must not bring up cards, run the uninstaller again or
    // hand over behind the hidden window.
    switch (message) {
      case kMsgInstallStatus:
        (void)posted_records.Take<impl::InstallStatus>(w_param);
        break;
      case kMsgAppInstallCtrl:
        (void)posted_records.Take<impl::AppInstallCtrl>(w_param);
        break;
      case kMsgInstallerParams:
        (void)posted_records.Take<impl::InstallerParams>(w_param);
        break;
      case kMsgProductExited:
        break;
      default:
        return false;
    }
    LogFormat("installer exiting, message {:#x} dropped")(message);
    return true;
  }
  switch (message) {
    case kMsgInstallStatus:
      if (auto status = posted_records.Take<impl::InstallStatus>(w_param)) {
        OnInstallCtrl(*status);
        return true;
      }
      break;
    case kMsgAppInstallCtrl:
      if (auto ctrl = posted_records.Take<impl::AppInstallCtrl>(w_param)) {
        OnAppInstallCtrl(*ctrl);
        return true;
      }
      break;
    case kMsgInstallerParams:
      if (auto params = posted_records.Take<impl::InstallerParams>(w_param)) {
        OnInstallerParamsChange(*params);
        return true;
      }
      break;
    case kMsgProductExited:
      // Only the watcher's own word completes the install; the same number
      // posted by anyone else would end a running install.
      if (!product_exit_watch.ProductGone()) break;
      LogFormat("product exited, page {}")(std::string_view(current_card));
      SwitchPage(current_card, "install_complete_card", false);
      return true;
    default:
      return false;
  }
  // Someone else's post: its WPARAM is no copy of ours.
  LogFormat("message {:#x} refused: no record {:#x}")(message, w_param);
  return true;
}

void InstallWindow::OnInstallCtrl(const impl::InstallStatus& status) {
  switch (status.state) {
    case impl::kStateDownloading:
      ShowDownloadProgress(status.percent.value_or(0) * progress_factor);
      break;
    case impl::kStateInstallStart:
      LockCloseButton(true);
      break;
    case impl::kStateInstalling:
      ShowInstallingStatus(status);
      break;
    case impl::kStateInstalled:
      // Only the flag: the button stays as it is until the task ends.
      close_locked = false;
      break;
    case impl::kStateComplete:
      close_locked = false;
      InstallComplete(*this);
      break;
    case impl::kStateEnvCheckPassed:
      if (HandleCheckEnvironmentResult(status.state)) break;
      installing = true;
      if (!tool::LaunchPelrinInstallAppOrLaunchApp(false)) LogFormat("LaunchPelrinInstallAppOrLaunchApp fail!!")();
      ProductExitWatcher(*this);
      break;
    case impl::kStateEnvCheckCancelled:
      if (HandleCheckEnvironmentResult(status.state)) break;
      if (IsProductInstalled()) {
        ShowStatusCard(CardKind::kCheckEnvCancel);
      } else if (HasCtrlFlag(kCtrlUninstallOnFailure)) {
        tool::Uninstall();
      }
      Exit();
      break;
    case impl::kStateEnvCheckTimeout:
    case impl::kStateEnvCheckFailed:
      OnCheckEnvironmentFailed(status);
      break;
    case impl::kStateAnotherInstallerRunning:
      // Shown as at start-up: no owner, no page, the built-in support group.
      ShowCard(ExistingInstallCardFor(g_global_config->sdk_product));
      Exit();
      break;
    case impl::kStateHandedOver:
      Exit();
      break;
    case impl::kStateError:
    case impl::kStateCancelled:
      ShowTaskFailure();
      break;
    default:
      break;
  }
}

void InstallWindow::ShowDownloadProgress(double percent) {
  SetStatusText(fmt::format(kDownloadingFormat, percent));
  SetProgress(percent);
}

void InstallWindow::ShowInstallingStatus(const impl::InstallStatus& status) {
  std::string text = fmt::format(kInstallingFormat, WideToUtf8(action_text), kProductName);
  if (!status.component_type) text = kPreparingText;
  if (status.percent) {
    const double shown = progress_factor * *status.percent;
    LogFormat("[install] progress {}, ratio {}, final {}")(*status.percent, progress_factor, shown);
    SetProgress(shown);
    if (status.component_type) text = fmt::format(kWithPercentFormat, text, shown);
  } else {
    LogFormat("set progress {} {} {}")(progress_factor, 100, progress_factor * 100);
    SetProgress(progress_factor * 100);
  }
  SetStatusText(text);
}

void InstallWindow::ShowTaskFailure() {
  UnlockCloseButton();
  const std::int32_t code = g_global_config->exit_code.load();
  SetStatusText(FailureText(g_global_config->install_ui == kSdkInstallUi, code));
  if (installing_precent_label != nullptr) {
    installing_precent_label->SetTextColor(kFailureTextColour);
    installing_precent_label->Invalidate();
  }
  if (!IsProductInstalled() && HasCtrlFlag(kCtrlUninstallOnFailure)) {
    ShowStatusCard(CardKind::kInstallFailed, WideToUtf8(display_name));
    tool::Uninstall();
    Exit();
  }
}

bool InstallWindow::HandleCheckEnvironmentResult(int state) {
  const bool required = HasCtrlFlag(kCtrlCheckEnvironment);
  LogFormat("[check env] result {} is_already_handled {} is_required_check_env {}")(state, env_check_handled,
                                                                                     required);
  if (!required || env_check_handled) {
    LogFormat("discard check environment result")();
    return true;
  }
  // The install-source text here is the reported one: start-up took the
  // pseudo-protocol out of it.
  RemoveContinueInstallTask(g_global_config->install_source_json, g_global_config->auto_continue_count, 0);
  env_check_handled = true;
  if (env_watcher) {
    env_watcher.reset();
    LogFormat("check environment thread stoped")();
  }
  return false;
}

void InstallWindow::OnAppInstallCtrl(const impl::AppInstallCtrl& ctrl) {
  const std::string app_id = AppIdOfSource();
  if (app_id.empty() || ctrl.pkgname != app_id) return;
  const std::string name = ctrl.engine_progress ? WideToUtf8(display_name) : std::string();
  const bool start_refused = ctrl.status == kAppDownloadStart && ctrl.code == kStoreDownloadRefused;
  if (start_refused) {
    OnAppInstallError(ctrl, true);
    return;
  }
  switch (AppEventOf(ctrl.status)) {
    case AppEvent::kDownloading: {
      installing = true;
      const std::optional<double> fraction = ParseFraction(ctrl.percent);
      if (!fraction) {
        LogFormat("app download progress unreadable: {}")(ctrl.percent);
        break;
      }
      if (*fraction > kAppDownloadLockFraction) {
        LockCloseButton(true);
      } else {
        // Below the lock the user may close again: the flag and the button.
        UnlockCloseButton();
      }
      const double shown = (1 - progress_factor) * *fraction * 100 + progress_factor * 100;
      ShowDownloadProgress(shown);
      LogFormat("app download progress: {}")(shown);
      break;
    }
    case AppEvent::kDownloadComplete: {
      LockCloseButton(true);
      const bool engine_app = g_global_config->SourceSnapshot().app_type.value_or(0) == 1;
      SetStatusText(engine_app ? std::string(kStartingEngineText) : fmt::format(kDownloadingFormat, 100.0));
      installing = true;
      if (g_global_config->install_ui == kSdkInstallUi &&
          ctrl.engine_name.value_or(kEngineNameUnknown) == kMiniProgramEngine) {
        SetProgress(100);
        SendInstallerState(kEndInstallState, g_global_config->sdk_product, std::nullopt);
        (void)MarkFlag(kSdkMark).Set();
        CreateStoreShortcuts();
      }
      break;
    }
    case AppEvent::kError:
      OnAppInstallError(ctrl, false);
      break;
    case AppEvent::kInstalling:
      LockCloseButton(true);
      installing = true;
      LogFormat("app install state: {}, set progress max")(ctrl.status);
      SetStatusText(fmt::format(kInstallingFormat, WideToUtf8(action_text), name));
      SetProgress(100);
      break;
    case AppEvent::kInstallComplete:
      LockCloseButton(false);
      installing = false;
      LogFormat("app install complete")();
      HandOver();
      break;
    case AppEvent::kStopped:
      if (!installing) {
        LogFormat("not start install yet. ignore app ctrl msg state {}")(ctrl.status);
        break;
      }
      UnlockCloseButton();
      installing = false;
      LogFormat("error happended. close. {}")(ctrl.status);
      Close(1);
      break;
    case AppEvent::kOther:
      break;
  }
}

void InstallWindow::OnAppInstallError(const impl::AppInstallCtrl& ctrl, bool start_refused) {
  UnlockCloseButton();
  const std::int32_t code = ctrl.code.value_or(0);
  LogFormat("app install error. state: {} code: {}")(ctrl.status, code);
  installing = false;
  const std::string name = WideToUtf8(display_name);
  if (!IsProductInstalled() && HasCtrlFlag(kCtrlUninstallOnFailure)) {
    ShowStatusCard(CardKind::kInstallAppFailed, name, std::to_string(code));
    tool::Uninstall();
  } else {
    const StoreErrorCard* known = nullptr;
    for (const StoreErrorCard& row : kStoreErrorCards) {
      if (row.code == code) known = &row;
    }
    if (known != nullptr) {
      ShowStatusCard(known->card, name, name);
    } else if (!start_refused) {
      ShowStatusCard(CardKind::kInstallAppFailed, name, std::to_string(code));
    }
  }
  Exit();
}

void InstallWindow::OnInstallerParamsChange(const impl::InstallerParams& params) {
  LogFormat("OnInstallerParamsChange, appid:{} show:{}")(params.app_id, params.show.value_or(false));
  if (params.show) ShowWindow(*params.show);
  // A window the user sees keeps what it shows.
  if (IsWindowVisible()) return;
  if (!params.app_id.empty()) {
    {
      std::lock_guard lock(g_global_config->ai_starter_mutex);  // SourceSnapshot copies under it
      g_global_config->source.app_id = params.app_id;
    }
    FetchAppDetail();
    if (!display_name.empty() && app_install_name_label != nullptr) {
      app_install_name_label->SetText(WideToUtf8(display_name));
    }
    if (app_label != nullptr) {
      const std::string logo = app_logo_path.empty() ? std::string(kDefaultAppLogo) : WideToUtf8(app_logo_path);
      if (app_label->GetBkImage() != logo) app_label->SetBkImage(logo);
    }
  }
  if (!params.pseudo_protocol.empty()) {
    std::lock_guard lock(g_global_config->ai_starter_mutex);
    g_global_config->source.client_pseudo_protocol = params.pseudo_protocol;
  }
}

void InstallWindow::SetProgress(double value) {
  if (installing_progress == nullptr || !std::isfinite(value)) return;
  // Range checked before the conversion: a value past int's range has no int.
  const double truncated = std::trunc(value);
  if (truncated < installing_progress->GetMinValue() || truncated > installing_progress->GetMaxValue()) return;
  installing_progress->SetValue(static_cast<int>(truncated));
}

void InstallWindow::SetStatusText(const std::string& text) {
  if (installing_precent_label != nullptr) installing_precent_label->SetText(text);
}

void InstallWindow::ShowStatusCard(CardKind kind, std::string title_arg, std::string content_arg,
                                   std::string title_override) {
  CardCall call;
  call.owner = window_handle.load();
  call.source_card_id = std::string(current_card);
  call.group_cfg = GroupCfg();
  call.title_arg = std::move(title_arg);
  call.content_arg = std::move(content_arg);
  call.title_override = std::move(title_override);
  (void)ShowCard(kind, call);
}

}  // namespace wrapper

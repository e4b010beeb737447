// Completion and hand-over of the installer window: what happens once the
// task has finished (hand over at once, or in the app-install mode start
// the product's environment check or ask it to install the app and wait
// until it closes), the failed environment check, and the app's details.
#include "wrapper/install_window/install_window.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/flow_event_params.h"
#include "base/report_catalogue.h"
#include "base/install_paths.h"
#include "base/logger.h"
#include "base/marks.h"
#include "base/multi_inst.h"
#include "base/process_util.h"
#include "base/text_convert.h"
#include "common/data_fetch/app_detail_fetch.h"
#include "global_config/global_config.h"
#include "ipc/installer_state_message.h"
#include "platform/paths.h"
#include "tool/cancel_uninstall.h"
#include "tool/check_environment.h"
#include "tool/continue_install_task.h"
#include "tool/installer_flags.h"
#include "tool/launch_pelrin.h"
#include "tool/self_update.h"
#include "tool/settings_switches.h"
#include "web_client/curl_request.h"
#include "wrapper/install_window/device_check_command.h"

namespace wrapper {
namespace {

constexpr std::int32_t kSdkInstallUi = 1;
constexpr char16_t kSdkMark[] = u"vavid.sdk.mark";
constexpr char kEndInstallState[] = "end_install";
constexpr char16_t kProductProgramName[] = u"Pelrin.exe";
// Continuations after a restart are recorded for the first three runs.
constexpr std::int32_t kMaxAutoContinueCount = 3;
constexpr std::int32_t kAppStoreAutoStartOn = 1;
// InstErrorCode of a hand-over that failed.
constexpr std::int32_t kLaunchFailedCode = 105;
// The app-store SDK's placeholder app id: nothing to look up.
constexpr std::string_view kSdkPlaceholderAppIdPrefix = "com.rizureve.install.";
constexpr std::uint32_t kAppLogoDownloadMs = 3000;
constexpr std::int32_t kHttpErrorStatus = 400;

bool HasCtrlFlag(std::uint32_t bit) { return (g_global_config->ctrl_flags & bit) != 0; }

bool HostFileExists(const WString& path) {
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  return host && std::filesystem::is_regular_file(*host, ec);
}

// Whether to register the installer to continue after a restart: the
// product is there but its app store does not start with the system, or a
// new install whose source asked the store not to start with it.
bool ShouldAutoStartInstaller(const InstallSource& source) {
  if (IsProductInstalled()) return tool::GetAppStoreAutoStartSwitch() != kAppStoreAutoStartOn;
  return source.auto_start_market.has_value() && *source.auto_start_market == 0;
}

void ReportLaunchFailure() {
  base::ErrorReportInfo info;
  info.error_code = kLaunchFailedCode;
  base::Catalogue()->ReportError(info);
}

}  // namespace

void InstallComplete(InstallWindow& window) {
  GlobalConfig& config = *g_global_config;
  if (config.install_ui == kSdkInstallUi) {
    SendInstallerState(kEndInstallState, config.sdk_product, std::nullopt);
    (void)MarkFlag(kSdkMark).Set();
  }
  CreateStoreShortcuts();
  if (!ShouldInstallApp() || !HasCtrlFlag(kCtrlShowAppInstallProgress)) {
    window.HandOver();
    return;
  }
  const bool check_required = HasCtrlFlag(kCtrlCheckEnvironment);
  const bool check_supported = IsEnvCheckSupported();
  if (check_supported && check_required) {
    LogFormat("check env require")();
    const InstallSource source = config.SourceSnapshot();
    if (config.auto_continue_count < kMaxAutoContinueCount) {
      LogFormat("is ok to auto continue install")();
      if (ShouldAutoStartInstaller(source)) {
        LogFormat("set kivoral installer auto start")();
        (void)SetInstallerAutoStart();
      }
      ContinueInstallTaskInfo task;
      task.count = config.auto_continue_count + 1;
      task.installer_param = nlohmann::json(source).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      (void)SaveContinueInstallTaskInfo(task);
    }
    const bool product_running = GetProcessIdByName(WString(kProductProgramName)) != 0;
    window.StartEnvironmentCheckWatcher(product_running);
    const std::string command =
        BuildOpenDeviceCheckCommand(source.app_id.value_or(std::string()), tool::GetInstallerFlags());
    (void)tool::LaunchPelrinEx(command, true);
    return;
  }
  LogFormat("not do env check. is_support:{} config:{}")(check_supported, check_required);
  if (tool::LaunchPelrinInstallAppOrLaunchApp(check_required)) {
    ProductExitWatcher(window);
    return;
  }
  LogFormat("LaunchPelrinInstallAppOrLaunchApp fail!!")();
  config.exit_code = kLaunchFailedCode;
  ReportLaunchFailure();
  impl::InstallStatus failed;
  failed.state = impl::kStateError;
  window.NotifyInstallCtrl(failed);
}

void InstallWindow::HandOver() {
  const InstallSource source = g_global_config->SourceSnapshot();
  if (source.pullup_type.value_or(1) != 0 && !g_global_config->launched_by_protocol) LaunchProtocol();
  Exit();
}

void InstallWindow::StartEnvironmentCheckWatcher(bool product_running) {
  // Replacing the watcher stops the previous one and waits for it.
  env_watcher = std::make_unique<diagnosis::EnvironmentCheckWatcher>(product_running, this);
}

InstallWindow::WatchersStop::~WatchersStop() {
  window.env_watcher.reset();
  window.product_exit_watch.Stop();
}

void ProductExitWatcher(InstallWindow& window) {
  if (!window.product_exit_watch.Start(window.window_handle.load(), kMsgProductExited)) {
    LogFormat("product exit watcher not started")();
  }
}

void InstallWindow::OnCheckEnvironmentFailed(const impl::InstallStatus& status) {
  if (HandleCheckEnvironmentResult(status.state)) return;
  LogFormat("OnCheckEnviromentFailed: code:{}")(status.state);
  // The catalogue's title unless the check said what failed.
  ShowStatusCard(CardKind::kCheckEnvFailed, {}, {}, status.message.value_or(std::string()));
  if (!IsProductInstalled() && HasCtrlFlag(kCtrlUninstallOnFailure)) {
    LogFormat("this time is new install. check env user canceled. do uninstall")();
    tool::Uninstall();
  }
  Exit();
}

void InstallWindow::FetchAppDetail() {
  LogFormat("FetchAppDetail start.")();
  const std::string app_id = g_global_config->SourceSnapshot().app_id.value_or(std::string());
  if (app_id.empty() || app_id.starts_with(kSdkPlaceholderAppIdPrefix)) {
    LogFormat("FetchAppDetail return.")();
    return;
  }
  const std::optional<AppDetail> detail = data::GetAppDetail(app_id);
  if (!detail) {
    LogFormat("GetAppDetail failed.")();
    return;
  }
  {
    std::lock_guard lock(g_global_config->ai_starter_mutex);  // SourceSnapshot copies under it
    g_global_config->source.display_name = detail->app_name;
    g_global_config->source.app_type = detail->game_type;
  }
  display_name = Utf8ToWide(detail->app_name);
  LogFormat("FetchAppDetail display_name:{}")(detail->app_name);
  // The id comes from the install source or from another process's
  // message: one that could lead the download out of the logo folder gets
  // no logo (the rule the self update applies to the same id).
  if (!tool::IsSafeFolderName(app_id)) {
    LogFormat("FetchAppDetail app id is no file name, no icon: {}")(app_id);
    app_logo_path.clear();
    return;
  }
  app_logo_path =
      base::JoinPath(MultiInst::Instance().GetTempDir(TempFolder::kInstallResources), Utf8ToWide(app_id + ".png"));
  const HttpResult result =
      web_client::curl::DownloadToFile(detail->downloader_icon, app_logo_path, kAppLogoDownloadMs, {}, kMaxImageBytes);
  if (result.http_code >= kHttpErrorStatus || result.error_code != 0 || !HostFileExists(app_logo_path)) {
    LogFormat("FetchAppDetail get icon failed.")();
    app_logo_path.clear();
  }
}

}  // namespace wrapper

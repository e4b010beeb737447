/*
 * Implements the reinstall task and its helpers. ReadSwitchOptions turns the install source into
 * link and window choices. SwitchToNormalMode restores the UI library, rewrites the links,
 * association, context menus and uninstall entry, sends the show message, and waits on query
 * 70001. Reinstall::Main wraps this in the task's status messages and reports, and turns a false
 * result into code 107.
 */
#include "impl/reinstall.h"

#include <atomic>
#include <future>

#include "base/install_paths.h"
#include "base/launch.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "base/windows_version.h"
#include "global_config/global_config.h"
#include "impl/store_ui_support.h"
#include "impl/task_reports.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_query.h"
#include "ipc/ipc_send.h"
#include "platform/com.h"
#include "platform/file_ops.h"
#include "platform/launch.h"
#include "platform/win_error.h"
#include "tool/apk_association.h"
#include "tool/shortcuts.h"
#include "tool/uninstall_entry.h"

namespace impl {
namespace {

constexpr char kUnsetMainVersion[] = "1.0.0.0";
constexpr std::int32_t kPullUpShowMainWindow = 1;
constexpr std::int32_t kPullUpSilent = 3;

// The timeout of query 70001 is atomic, so a test may change it while a task thread reads it.
std::atomic<std::uint64_t> g_query_timeout_ms{kZUrOriroreruQueryTimeoutMs};

// Runs one registration program and waits for it: true when it started and
// exited with 0 within the wait.
bool RunRegistrationProgram(WStringView program, WStringView parameters) {
  // A program that gave no exit code (none came back, or it still runs)
  // counts as failed.
  std::uint32_t exit_code = platform::STILL_ACTIVE;
  // Success needs both a started program (ERROR_SUCCESS) and exit code 0.
  const std::uint32_t started = ShellExecuteAndWait(program, parameters, &exit_code, true, u"", platform::SW_HIDE,
                                                    kContextMenuProgramWaitMs);
  LogFormat("{} {}: start={}, exit_code={}")(WideToUtf8(program), WideToUtf8(parameters), started, exit_code);
  return started == platform::ERROR_SUCCESS && exit_code == 0;
}

}  // namespace

void SetReinstallTimingForTesting(std::uint64_t query_timeout_ms) {
  // Zero restores the default 2000 ms instead of making the query end at once.
  g_query_timeout_ms = query_timeout_ms == 0 ? kZUrOriroreruQueryTimeoutMs : query_timeout_ms;
}

SwitchOptions ReadSwitchOptions() {
  const InstallSource source = g_global_config != nullptr ? g_global_config->SourceSnapshot() : InstallSource();
  SwitchOptions options;
  // Only the value 1 enables a link, and an absent value counts as 1. Example: a
  // create_desktop_link of 0 or 2 gives no desktop link.
  options.create_desktop_link = source.create_desktop_link.value_or(1) == 1;
  options.create_start_menu_link = source.create_start_menu_link.value_or(1) == 1;
  // Pull-up type 1 shows both the window and the tray, 3 shows neither, and any other value shows
  // only the tray. Both fields are always set here, so message 10011 carries both keys.
  const std::int32_t pullup_type = source.pullup_type.value_or(kPullUpShowMainWindow);
  options.show_main_window = pullup_type == kPullUpShowMainWindow;
  options.show_tray = pullup_type != kPullUpSilent;
  return options;
}

nlohmann::json MakeWindowShowMessage(const SwitchOptions& options) {
  nlohmann::json message = nlohmann::json::object();
  // Unset optionals are left out of the message rather than sent as false.
  if (options.show_tray) message["show_tray"] = *options.show_tray;
  if (options.show_main_window) message["show_main_window"] = *options.show_main_window;
  return message;
}

bool RegisterContextMenus() {
  bool result = true;
  const WString folder = MultiInst::Instance().GetComponentPath(ComponentKind::kProduct, true);
  if (IsWindows11()) {
    const WString program = base::JoinPath(base::JoinPath(folder, u"win11_context_menu"), u"VAVidContextMenuApp.exe");
    result = RunRegistrationProgram(program, u"/i");
  }
  if (IsWindows10OrLater()) {
    const WString library = base::JoinPath(folder, u"context_menu_ext.dll");
    // The registration comes before the &&, so it is tried even when the Windows 11 program
    // already failed.
    result = RunRegistrationProgram(u"regsvr32", u"/s \"" + library + u"\"") && result;
  }
  const WString assistant_library = base::JoinPath(folder, u"KivoralAiAssistantContextMenu.dll");
  // The assistant library is registered only when it exists, and its result never affects the
  // return value.
  if (platform::GetFileAttributes(assistant_library) != platform::INVALID_FILE_ATTRIBUTES) {
    (void)RegisterDllSilently(assistant_library);
  }
  return result;
}

bool SwitchToNormalMode(const WString& main_version, SwitchOptions options) {
  if (!store_ui::support::RestoreStoreUiDll()) return false;
  if (options.create_desktop_link) tool::CreateDesktopLink();
  if (options.create_start_menu_link) (void)tool::CreateStartMenuLink();
  (void)tool::RegisterApkAssociation();
  (void)RegisterContextMenus();
  tool::RegisterUninstallAndProtocol(main_version, false);
  // Message 10011 goes out before the query, and the result of the send is ignored.
  auto show = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kDAdUzorodo, ipc::kMsgWindowShow,
                                               MakeWindowShowMessage(options), true);
  (void)IpcSend(std::move(show), true);
  // The answer is not used, but the step lasts until the query has ended.
  ipc::IpcQuerier::Query<nlohmann::json>(ipc::ClientType::kZUrOriroreru, ipc::kQueryZUrOriroreru,
                                         nlohmann::json(), g_query_timeout_ms.load(), std::nullopt, false)
      .wait();
  return true;
}

Reinstall::Reinstall(std::weak_ptr<IInstallNotify> notify, TaskSettings settings)
    : InstallImpl(std::move(notify), std::move(settings)) {}

std::int32_t Reinstall::Main() {
  NotifyStart();
  NotifyInstallStart();
  // The link steps need an apartment on this thread; it is kept to the end.
  if (const platform::HRESULT hr = platform::CoInitialize(); platform::Failed(hr)) {
    LogFormat("CoInitialize failed {}")(hr);
  }
  const SwitchOptions options = ReadSwitchOptions();
  // Without a configuration or a source version the unset default is passed on; unlike the
  // registry post step, nothing here rejects it.
  const std::string main_version =
      g_global_config != nullptr ? g_global_config->SourceSnapshot().kivoral_main_version.value_or(kUnsetMainVersion)
                                 : std::string(kUnsetMainVersion);
  if (SwitchToNormalMode(Utf8ToWide(main_version), options)) {
    ReportInstallComplete(kInstOk, 0, std::string());
    NotifyInstallEnd();
    NotifyComplete();
    return kInstOk;
  }
  LogFormat("switch to normal mode fail")();
  // The failure code is stored as the process exit code before the reports and the error status go
  // out.
  if (g_global_config != nullptr) g_global_config->exit_code = kInstSwitchToNormalModeFailed;
  ErrorReportInfo info;
  info.error_code = kInstSwitchToNormalModeFailed;
  ReportError(info);
  ReportInstallComplete(kInstSwitchToNormalModeFailed, 0, std::string());
  NotifyError(kInstSwitchToNormalModeFailed, "Reinstall::Main");
  return kInstSwitchToNormalModeFailed;
}

}  // namespace impl

#include "boot/boot.h"

#include <atomic>
#include <chrono>
#include <future>
#include <ios>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/exe_path.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/privilege.h"
#include "base/task_runner.h"
#include "base/text_convert.h"
#include "boot/install_resources.h"
#include "boot/page_reports_bridge.h"
#include "boot/skin_resource.h"
#include "boot/start_cards.h"
#include "boot/startup_lookups.h"
#include "common/ui/embedded_font.h"
#include "global_config/global_config.h"
#include "global_config/process_command_line.h"
#include "ipc/ipc_center.h"
#include "kivoral_report/error_report.h"
#include "kivoral_report/init_report.h"
#include "kivoral_report/install_flow_events.h"
#include "kivoral_report/reporter.h"
#include "platform/com.h"
#include "platform/command_line.h"
#include "platform/display.h"
#include "platform/window.h"
#include "report/transport_mgr.h"
#include "sysinfo/machine_probes.h"
#include "sysinfo/security_software.h"
#include "tool/crash_filter.h"
#include "tool/feedback.h"
#include "tool/firewall_rule.h"
#include "tool/installer_singleton.h"
#include "tool/screen_dpi.h"
#include "ui/display.h"
#include "wrapper/window_fetches.h"

namespace boot {
namespace {

constexpr char16_t kProductName[] = u"Pelrin";
constexpr char kLogName[] = "pelrin_install";
// "installer_stage" of the process as a whole.
constexpr std::int32_t kProcessStage = 0;

struct FirewallRule {
  const char16_t* name;
  WString (*application_path)();
};
// Added at start-up, removed at shut-down.
const FirewallRule kFirewallRules[] = {
    {kFirewallRuleName, &GetExePath},
};

// What start-up set up for shut-down; main thread only, the start time
// excepted.
struct BootState {
  std::atomic<std::int64_t> start_time_ns{0};
  std::unique_ptr<ui::EmbeddedFonts> fonts;
  bool com_joined = false;
  bool refused = false;
};

BootState& State() {
  static BootState state;
  return state;
}

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetSystemDpiAwareness() {
  // The environment always offers the first of the Windows calls
  // (SetProcessDpiAwarenessContext), so its fallbacks never run here.
  (void)platform::SetProcessDpiAwarenessContext(platform::DPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
  // The DPI again, as the awareness now shows it. This is the process's
  // first look at the screen: its facts are read here, on the thread that
  // opens the display, before any thread that reports them starts, and kept
  // (platform/display.h).
  if (platform::HDC screen = platform::GetDC(nullptr)) {
    tool::ScreenDpi& dpi = tool::GetScreenDpi();
    dpi.x = platform::GetDeviceCaps(screen, platform::LOGPIXELSX);
    dpi.y = platform::GetDeviceCaps(screen, platform::LOGPIXELSY);
    platform::ReleaseDC(nullptr, screen);
  }
}

std::string ProcessCommandLine() { return WideToUtf8(platform::JoinCommandLine(GetProcessArguments())); }

// The single-instance check.
StartUp TakeSingleInstance() {
  const GlobalConfig& config = *g_global_config;
  platform::WinError failure = platform::ERROR_SUCCESS;
  const bool refused = tool::AcquireSingletonMutex(config.source.channel_id.value_or(0), config.install_action,
                                                   IsProcessElevated(), &failure);
  if (!refused) return StartUp::kReady;
  if (failure != platform::ERROR_SUCCESS) {
    LogFormat("the single-instance mutex cannot be made (error {}): the environment's named objects fail")(failure);
    return StartUp::kNamedObjectsFailed;
  }
  LogFormat("another installer is running")();
  if (!IsInstallMode2()) {
    ShowExistingInstallCard();
    if (const platform::HWND running = platform::FindWindowW(kInstallerWindowClass, nullptr)) {
      (void)platform::ShowWindow(running, platform::SW_SHOWNORMAL);
      (void)platform::SetForegroundWindow(running);
    }
  }
  kivoral_report::ErrorReportInfo info;
  info.error_code = kAnotherInstallerErrorCode;
  kivoral_report::ReportError(info);
  return StartUp::kAnotherInstaller;
}

}  // namespace

std::int64_t StartTimeNs() { return State().start_time_ns.load(); }

StartUp Initialize(platform::HMODULE instance, const base::CancellationToken& stop, base::TaskRunner& background) {
  BootState& state = State();
  // The rescan and the uploads that the run may start later are its
  // background work too.
  sysinfo::SetSecurityScanTasks(&background);
  diagnosis::SetDiagnosisUploadTasks(&background);
  SetSystemDpiAwareness();
  Logger::Instance().Start(kLogName, std::ios::app);
  LogFormat("[cmd]: {}")(ProcessCommandLine());
  LogFormat("[Architecture]: {}")(sysinfo::GetArchitectureName(false));
  MultiInst::Instance().Init(kProductName);
  for (const FirewallRule& rule : kFirewallRules) tool::AddFirewallRule(rule.name, rule.application_path());

  StartupLookups lookups = MakeStartupLookups(stop, &background);
  g_global_config->ai_starter_status =
      base::PostWithFuture(background, "ai starter status", lookups.fetch_ai_starter_status).share();
  g_global_config->Init(std::move(lookups));
  LogFormat("global config: {}")(
      g_global_config->ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  kivoral_report::InitReport(background);
  // The windows' page and card events reach the catalogue from here on.
  InstallPageReports();
  state.start_time_ns.store(SteadyNowNs());
  kivoral_report::ReportInstallerStage(kProcessStage, true, 0, 0, 0);
  if (!diagnosis::InstallCrashFilter()) LogFormat("crash filter not installed")();
  LoadSkinResource(instance);
  // Cards and windows are shown from here on when the session has a desktop.
  // Only they draw text: without a display the embedded fonts (tens of
  // megabytes to write and for fontconfig to read) would serve nobody.
  if (!platform::HasDesktopDisplay()) {
    LogFormat("no desktop display; embedded fonts not loaded")();
  } else if (!ui::OpenDisplay()) {
    LogFormat("display not opened; windows run headless, embedded fonts not loaded")();
  } else {
    state.fonts = ui::LoadEmbeddedFonts(instance, ui::InstallerFontSet(), stop);
  }
  if (platform::CoInitializeEx(platform::COINIT_APARTMENTTHREADED) < 0) {
    LogFormat("fatal: CoInitializeEx fail")();
  } else {
    state.com_joined = true;
  }
  IpcCenter::Instance().Init(g_global_config->install_action == DownloadOnly
                                 ? ipc::ClientType::kPelrinInstallerDownloader
                                 : ipc::ClientType::kPelrinInstaller);

  if (!IsProductInstalled()) {
    const StartUp single = TakeSingleInstance();
    if (single != StartUp::kReady) {
      state.refused = true;
      return single;
    }
  }
  RemoveStaleInstallResources();
  return StartUp::kReady;
}

void Uninitialize(const base::CancellationToken& hurry) {
  // The window's background fetches use the logger, MultiInst and the
  // configuration: they end before anything they use goes, also when the
  // window itself is released later (or was released already).
  (void)wrapper::StopWindowFetches();
  // The run's background runner, ended by now, is not theirs any more.
  sysinfo::SetSecurityScanTasks(nullptr);
  diagnosis::SetDiagnosisUploadTasks(nullptr);
  BootState& state = State();
  const std::int64_t start = state.start_time_ns.load();
  const std::int64_t elapsed_ms = start == 0 ? 0 : (SteadyNowNs() - start) / 1000000;
  kivoral_report::ReportInstallerStage(kProcessStage, false, 0, static_cast<std::int32_t>(elapsed_ms), 0);
  IpcCenter::Instance().Uninit();
  if (state.com_joined) {
    platform::CoUninitialize();
    state.com_joined = false;
  }
  ui::CloseDisplay();
  ui::UnloadEmbeddedFonts(std::move(state.fonts));
  // A refused installer shares its rule (same name, same program) with the
  // running one, which still needs it.
  if (!state.refused) {
    for (const FirewallRule& rule : kFirewallRules) tool::RemoveFirewallRule(rule.name);
  }
  kivoral_report::Reporter::GetInstance().Shutdown();
  TransportMgr::GetInstance().Stop(hurry);
  Logger::Instance().Stop();
}

}  // namespace boot

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/cancellation.h"
#include "base/device_id.h"
#include "base/env_info.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/task_runner.h"
#include "base/text_convert.h"
#include "boot/boot.h"
#include "boot/env_status.h"
#include "boot/start_cards.h"
#include "boot/unmet_requirements.h"
#include "common/ui/embedded_font.h"
#include "common/zorpa_vexo/zorpa_vexo.h"
#include "global_config/global_config.h"
#include "impl/headless_install_host.h"
#include "impl/install.h"
#include "impl/install_status.h"
#include "impl/reinstall.h"
#include "impl/task_settings.h"
#include "ipc/testing_settings.h"
#include "kivoral_report/error_report.h"
#include "kivoral_report/event_sink_bridge.h"
#include "kivoral_report/init_report.h"
#include "kivoral_report/reporter.h"
#include "platform/display.h"
#include "platform/env_root.h"
#include "platform/module.h"
#include "platform/settings.h"
#include "platform/signal_dispositions.h"
#include "report/transport_mgr.h"
#include "report/virelo_client.h"
#include "stop_signals.h"
#include "sysinfo/env_info.h"
#include "tool/client_update_request.h"
#include "tool/crash_filter.h"
#include "tool/launch_pelrin.h"
#include "ui/display.h"
#include "ui/message_loop.h"
#include "wrapper/install_window/install_window.h"

namespace {

// The process could not stop being root for the user it runs for (the
// reason goes to stderr: the log belongs to that user and is not open yet).
// A code of its own: 1 is an install task's "no component list".
constexpr int kCannotDropRootExitCode = 112;
// Exit codes and "ry_error" codes of the device-condition refusals.
constexpr int kNetworkErrorCode = 110;
constexpr int kDeviceNotAllowedCode = 109;

// Where the entry records the device condition once the window closed
// (this literal key, whatever the product key of MultiInst).
constexpr char16_t kSettingsKey[] = u"Software\\Velmora\\Pelrin\\Settings";
constexpr char16_t kDeviceConditionValue[] = u"DeviceCondition";
constexpr char16_t kDeviceConditionResultValue[] = u"DeviceConditionCheckResult";

constexpr char kEnvStatusSource[] = "PelrinInstaller.exe";

// Tests only: the program crashes right after start-up, so a test sees the
// crash filter at work: "abort" aborts, "null_write" writes into the unmapped
// first page, each on the main thread or, with the prefix "worker_", on a
// thread of its own.
constexpr char kCrashSetting[] = "PELRIN_TESTING_CRASH";
constexpr std::string_view kWorkerCrashPrefix = "worker_";
// Past the null pointer itself, which a sanitized build's null check would
// stop before the write faults.
constexpr std::uintptr_t kUnmappedAddress = 0x10;

// Tests only: how long the program gives its last events to reach the
// analytics store (a crash) or the collector (the shut-down), in ms. A child
// of a loaded test machine needs longer than the program's own limits; the
// events are kept for the next run either way.
constexpr char kReportWaitSetting[] = "PELRIN_TESTING_REPORT_WAIT_MS";
constexpr std::uint32_t kLongestReportWaitMs = 120000;

// Tests only: the stop's last resort (pelrin_main::kStopToShutDownLimitMs)
// in ms, so a test sees it end a stuck run.
constexpr char kStopLimitSetting[] = "PELRIN_TESTING_STOP_LIMIT_MS";

// Tests only: the pause between two attempts of the component-list request
// (ms), never longer than the program's own.
constexpr char kUpdateRetrySetting[] = "PELRIN_TESTING_UPDATE_RETRY_MS";

// Tests only: the run pauses at a point of its way out, so that a test can
// send a stop signal exactly there. At the point named by kPauseAtSetting
// the program makes the (host) file named by kPauseFileSetting and waits
// until a stop signal cancels `stop`, at most kTestingPauseLimit.
constexpr char kPauseAtSetting[] = "PELRIN_TESTING_PAUSE_AT";
constexpr char kPauseFileSetting[] = "PELRIN_TESTING_PAUSE_FILE";
constexpr std::chrono::seconds kTestingPauseLimit{60};
// The points, in the order a run meets them.
constexpr char kPauseBeforeTask[] = "before_task";  // the device condition allowed the task
constexpr char kPauseTaskOver[] = "task_over";      // the front's run (and hand-over) is over
constexpr char kPauseShutDown[] = "shut_down";      // the exit code is logged, shut-down begins
// During start-up, on a display: the font loader's worker, before its first
// font, stands for a font call that takes until the stop.
constexpr char kPauseFontLoad[] = "font_load";
// On every run: a task of the run's background work, from start-up on,
// stands for work that does not end at its cancel (it waits for a stop
// signal only), so the way out meets its bound.
constexpr char kPauseBackgroundWork[] = "background_work";
// The reporter's worker, before the first event it hands over, stands for a
// queue that takes until the stop (as a loaded machine makes it take).
constexpr char kPauseReportQueue[] = "report_queue";
// During start-up, on a display, before the log exists: the first
// connection to the display, accepted by the server and no request sent
// yet. It waits for the server's end on that connection instead of a stop.
constexpr char kPauseDisplayConnection[] = "display_connection";
// Before them all: right after the program gave up root, before the stop
// handling exists. Waits for a stop signal to be pending instead (nothing
// could cancel).
constexpr char kPauseProgramStart[] = "program_start";

// The tests-only hooks of this run. ReadTestingHooks is the one reader of
// every PELRIN_TESTING_* setting: it reads them once, through the settings
// module, hands those of the lower layers to them and keeps the program's
// own here; a value out of range is ignored (and told on stderr). It runs
// only once the program is the user it runs for: a hook acts with the
// rights of whoever set it, never with root's on a user's behalf.
struct TestingHooks {
  std::chrono::milliseconds stop_limit = pelrin_main::kStopToShutDownLimitMs;
  std::optional<std::string> crash;
  std::optional<std::string> pause_at;
  std::optional<std::string> pause_file;
};

TestingHooks ReadTestingHooks() {
  TestingHooks hooks;
  const auto longest_stop_ms = static_cast<std::uint64_t>(pelrin_main::kStopToShutDownLimitMs.count());
  if (const std::optional<std::uint64_t> limit_ms = platform::GetNumberSetting(kStopLimitSetting, 1, longest_stop_ms)) {
    hooks.stop_limit = std::chrono::milliseconds(*limit_ms);
  }
  if (const std::optional<std::uint64_t> wait_ms = platform::GetNumberSetting(kReportWaitSetting, 1, kLongestReportWaitMs)) {
    diagnosis::SetCrashReportWaitForTesting(static_cast<std::uint32_t>(*wait_ms));
    kivoral_report::SetShutdownWaitForTesting(static_cast<std::int32_t>(*wait_ms));
  }
  if (const std::optional<std::uint64_t> pause_ms =
          platform::GetNumberSetting(kUpdateRetrySetting, 0, tool::kUpdateRetryPauseMs)) {
    tool::SetUpdateRetryPauseForTesting(static_cast<std::int32_t>(*pause_ms));
  }
  ipc::ApplyTestingSettings();
  hooks.crash = platform::GetChoiceSetting(kCrashSetting, {"abort", "null_write", "worker_abort", "worker_null_write"});
  hooks.pause_at = platform::GetChoiceSetting(kPauseAtSetting,
                                              {kPauseProgramStart, kPauseDisplayConnection, kPauseFontLoad,
                                               kPauseReportQueue,
                                               kPauseBackgroundWork, kPauseBeforeTask, kPauseTaskOver,
                                               kPauseShutDown});
  hooks.pause_file = platform::GetSetting(kPauseFileSetting);
  return hooks;
}

// Hands the services of the higher layers down to the layers that use them
// (see base/event_sink.h, base/report_catalogue.h, base/device_id.h,
// base/env_info.h). First thing, before any other thread runs.
void WireLayers() {
  kivoral_report::InstallEventSink();
  kivoral_report::InstallReportCatalogue();
  base::SetDeviceIdProvider([] { return VireloClient::VireloDeviceId(); });
  base::SetIdentityLibraryIdProvider([] { return zorpa_vexo::ZorpaVexo::GetZorpaId(); });
  base::SetEnvInfoProvider(FillEnvInfo);
  // A crash's events must not wait behind start-up's in the reporter's queue:
  // the process ends before the queue would reach them. Nor are they sent
  // now: one uploaded before the process ends stays in the store all the
  // same (the process dies before the worker deletes its row) and the next
  // run would send it again; so the next run sends them all.
  diagnosis::SetBeforeCrashReport([] {
    TransportMgr::GetInstance().HoldUploads();
    kivoral_report::Reporter::GetInstance().StopQueueing();
  });
  // Reported events wait in memory for the transport's next cycle; a
  // crash's must be in the analytics store before the process ends, so the
  // next start sends them: first theirs, then what start-up still queued.
  diagnosis::SetAfterCrashReport([](std::chrono::steady_clock::time_point deadline) {
    (void)TransportMgr::GetInstance().StoreInputNow(deadline);
    kivoral_report::Reporter::GetInstance().Shutdown();
    (void)TransportMgr::GetInstance().StoreInputNow(deadline);
  });
}

void PrintHelp() {
  std::printf(
      "pelrin_install %s - online installer of Pelrin\n"
      "usage: pelrin_install [--option value]...\n"
      "  --help       show this text\n"
      "  --version    print the installer's version\n",
      PELRIN_VERSION_TEXT);
}

// A stop signal came before the task could be started: the run ends as
// cancelled, through the same shut-down as any other.
void StoppedBeforeTheTask() {
  LogFormat("stop signal before the task: not started")();
  g_global_config->exit_code.store(impl::kInstUserCancelled);
}

// Where the install task runs and shows itself: the installer window on a
// desktop display, the headless host without one. A window front makes the
// InstallWindow (shared) before the task is chosen, hands out its
// InstallWrapper part as Notify(), and in Run moves the task into the
// wrapper and runs Exec; a window whose layout does not build stores its
// exit code and returns from Run, so the entry still shuts down in order.
class Front {
 public:
  virtual ~Front() = default;
  // What the task reports to.
  [[nodiscard]] virtual std::weak_ptr<impl::IInstallNotify> Notify() const = 0;
  // Runs `task` (none: nothing to install) to its end, as the window's
  // modal run does; returns once it is over, with the stop signals' action
  // cleared again. A stop that came before the task could take it over
  // runs nothing and leaves the run cancelled.
  virtual void Run(std::shared_ptr<impl::InstallImpl> task) = 0;
};

// The headless host runs the task on a task thread of its own, as the
// window's wrapper does, and hands a finished install over to the product
// where the window's completion step would.
class HeadlessFront final : public Front {
 public:
  explicit HeadlessFront(pelrin_main::StopSignals& signals)
      : signals_(signals), host_(impl::HeadlessInstallHost::Create(impl::ReadControlSettings())) {}

  std::weak_ptr<impl::IInstallNotify> Notify() const override { return host_; }

  void Run(std::shared_ptr<impl::InstallImpl> task) override {
    if (!task) {
      LogFormat("nothing to install")();
      return;
    }
    host_->AttachTask(task);
    if (!signals_.SetStopAction([task] { task->Cancel(); })) {
      StoppedBeforeTheTask();
      return;
    }
    // An exception out of Main ends the process where it was thrown, as it
    // did on a thread of its own, so the crash filter reports it.
    base::TaskRunner task_runner(1);
    if (!task_runner.PostTerminatingOnThrow("install task",
                                            [task](const base::CancellationToken&) { (void)task->Main(); })) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "install task not started");
    }
    task_runner.Join();
    (void)signals_.SetStopAction({});
    if (g_global_config->exit_code.load() == 0) (void)tool::HandOverAfterInstall();
  }

 private:
  pelrin_main::StopSignals& signals_;
  std::shared_ptr<impl::HeadlessInstallHost> host_;
};

// The installer window: its wrapper takes the task, the install button (or
// install mode 1 at once) starts the task thread, and Exec returns when the
// window has closed. A stop signal cancels the task at once, from the
// signal's thread, and asks the window to exit as its close button would
// after the quit card: the window's thread may be held (a display server
// that does not answer holds it in Xlib until the stop's check lets the
// display go), and a task left to run meanwhile could complete an install
// the stop was meant to cancel. The window's exit then waits for the
// cancelled task as a close does; a task already over keeps its result.
class WindowFront final : public Front {
 public:
  WindowFront(pelrin_main::StopSignals& signals, std::shared_ptr<wrapper::InstallWindow> window,
              std::shared_ptr<ui::Inbox> ui_inbox)
      : signals_(signals), window_(std::move(window)), ui_inbox_(std::move(ui_inbox)) {}

  std::weak_ptr<impl::IInstallNotify> Notify() const override { return window_; }

  void Run(std::shared_ptr<impl::InstallImpl> task) override {
    window_->SetTask(task);
    // The task's cancel, the window's own exit, and an end to every card
    // over it (a card's modal loop would keep the window's loop from ending).
    if (!signals_.SetStopAction([task, window = window_, inbox = ui_inbox_] {
          if (task) task->Cancel();
          window->RequestExit();
          inbox->EndSession();
        })) {
      StoppedBeforeTheTask();
      return;
    }
    window_->Exec();
    (void)signals_.SetStopAction({});
  }

 private:
  pelrin_main::StopSignals& signals_;
  std::shared_ptr<wrapper::InstallWindow> window_;
  std::shared_ptr<ui::Inbox> ui_inbox_;
};

// The one place that picks the front. Start-up opened the UI kit's display
// when the session has a desktop (platform::HasDesktopDisplay); `ui_inbox`
// is the inbox of the thread that shows the windows.
std::unique_ptr<Front> MakeFront(pelrin_main::StopSignals& signals, std::shared_ptr<ui::Inbox> ui_inbox) {
  if (!ui::IsDisplayOpen()) {
    LogFormat("no display: the install runs headless")();
    return std::make_unique<HeadlessFront>(signals);
  }
  return std::make_unique<WindowFront>(signals, wrapper::InstallWindow::Create(), std::move(ui_inbox));
}

// The task for this machine: a fresh install, none, or a repair of the
// installed product.
std::shared_ptr<impl::InstallImpl> ChooseTask(const std::weak_ptr<impl::IInstallNotify>& notify) {
  if (!IsProductInstalled()) {
    LogFormat("not install pelrin")();
    return std::make_shared<impl::Install>(notify, impl::ReadTaskSettings());
  }
  if (IsAppStoreFullyInstalled()) {
    LogFormat("already install fully qiv. no actual install")();
    return nullptr;
  }
  if ((g_global_config->ctrl_flags & kCtrlInstallProductEngine) != 0) {
    LogFormat("alreay install engine. target is engine. no actual install")();
    return nullptr;
  }
  return std::make_shared<impl::Reinstall>(notify, impl::ReadTaskSettings());
}

void ReportRefusal(int code, const std::string& detail) {
  kivoral_report::ErrorReportInfo info;
  info.error_code = code;
  info.error_message = detail;
  kivoral_report::ReportError(info);
}

void SaveDeviceCondition(const AiStarterStatusResult& verdict) {
  const int32_t condition = GetDeviceCondition();
  (void)RegWriteDword(kSettingsKey, kDeviceConditionValue, static_cast<uint32_t>(condition));
  LogFormat("saved device condition to registry: {} (original: {})")(condition, verdict.code);
  if (!verdict.detail.empty()) {
    (void)RegWriteString(HKEY_CURRENT_USER, kSettingsKey, kDeviceConditionResultValue, Utf8ToWide(verdict.detail));
    LogFormat("saved check_result to registry, length={}")(verdict.detail.size());
  }
}

void CrashForTesting(std::string_view kind) {
  if (kind == "abort") std::abort();
  if (kind == "null_write") {
    volatile std::uintptr_t address = kUnmappedAddress;
    *reinterpret_cast<volatile int*>(address) = 1;
  }
}

void CrashIfAskedForTesting(const std::optional<std::string>& crash) {
  if (!crash) return;
  std::string_view kind = *crash;
  if (!kind.starts_with(kWorkerCrashPrefix)) {
    CrashForTesting(kind);
    return;
  }
  kind.remove_prefix(kWorkerCrashPrefix.size());
  base::TaskRunner worker(1);
  (void)worker.Post("testing crash", [kind](const base::CancellationToken&) { CrashForTesting(kind); });
  worker.Join();
}

// Tells the test the run is at its pause point: the (host) file it waits for.
void MakePauseFile(const std::string& file) {
  const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (made >= 0) ::close(made);
}

void PauseAtProgramStartForTesting(const TestingHooks& hooks) {
  if (!hooks.pause_at || !hooks.pause_file || *hooks.pause_at != kPauseProgramStart) return;
  MakePauseFile(*hooks.pause_file);
  (void)pelrin_main::StopSignals::WaitForPendingStop(kTestingPauseLimit);
}

void PauseForTesting(const TestingHooks& hooks, std::string_view point, const base::CancellationToken& stop) {
  if (!hooks.pause_at || !hooks.pause_file || point != *hooks.pause_at) return;
  LogFormat("testing: paused at {}")(point);
  MakePauseFile(*hooks.pause_file);
  (void)stop.WaitFor(kTestingPauseLimit);
}

// The pause of the font load runs on the loader's worker, before its first
// font (the worker is done before the run ends).
void PauseFontLoadForTesting(const TestingHooks& hooks, const base::CancellationToken& stop) {
  if (hooks.pause_at != kPauseFontLoad) return;
  ui::SetBeforeFontLoadForTesting([hooks, stop, paused = false](const ui::EmbeddedFontSpec&) mutable {
    if (std::exchange(paused, true)) return;
    PauseForTesting(hooks, kPauseFontLoad, stop);
  });
}

// The pause of the first display connection holds the opening where a
// server that ends leaves the connection half open; it lasts until the
// server's end shows on the connection (the server sends nothing unasked),
// at most kTestingPauseLimit. Nothing is logged: the log does not exist yet.
void PauseDisplayConnectionForTesting(const TestingHooks& hooks) {
  if (hooks.pause_at != kPauseDisplayConnection || !hooks.pause_file) return;
  platform::SetBeforeFirstRequestForTesting([file = *hooks.pause_file](int connection) {
    MakePauseFile(file);
    const auto deadline = std::chrono::steady_clock::now() + kTestingPauseLimit;
    pollfd end{connection, POLLIN, 0};
    int ready = 0;
    do {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      ready = ::poll(&end, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
    } while (ready < 0 && errno == EINTR);
  });
}

// How long the way out waits for the run's background work once it was
// cancelled (a cancelled request ends within about a second).
constexpr std::chrono::milliseconds kBackgroundWorkEndWaitMs{10'000};

// The work a run leaves running in the background: the start-up's
// device-condition requests, the environment status report, the graphics
// refresh, the security-software rescan and the diagnosis uploads. Their
// threads use the logger, the reporter and the network libraries, which the
// shut-down and then the process's exit take down, so the way out ends them
// first (ShutDown).
//
// Main thread; made before start-up, ended once by the way out. Token() is
// cancelled by a stop signal or by End; tasks of Tasks() see it.
class BackgroundWork {
 public:
  explicit BackgroundWork(const base::CancellationToken& stop)
      : link_(stop, [end = end_]() mutable { end.Cancel(); }) {}

  base::TaskRunner& Tasks() { return tasks_; }
  [[nodiscard]] base::CancellationToken Token() const { return end_.Token(); }

  // Cancels every task and waits for them, at most kBackgroundWorkEndWaitMs;
  // true when none is left.
  [[nodiscard]] bool End() {
    end_.Cancel();
    if (tasks_.Shutdown(kBackgroundWorkEndWaitMs)) return true;
    LogFormat("background work still running {} ms after its cancel")(kBackgroundWorkEndWaitMs.count());
    return false;
  }

 private:
  base::CancellationSource end_;
  base::CancellationCallback link_;
  base::TaskRunner tasks_;
};

// The pause runs as a task of `work` and waits for `stop`, not for the
// task's own cancel.
void PauseBackgroundWorkForTesting(const TestingHooks& hooks, BackgroundWork& work,
                                   const base::CancellationToken& stop) {
  if (hooks.pause_at != kPauseBackgroundWork) return;
  (void)work.Tasks().Post("testing pause", [hooks, stop](const base::CancellationToken&) {
    PauseForTesting(hooks, kPauseBackgroundWork, stop);
  });
}

// The way out of every run that got past the root check: the exit code
// logged, the run's background work ended, then the shut-down
// (boot::Uninitialize), which a stop signal meanwhile only hurries. Returns
// `exit_code`; when some background work did not end, the process ends here
// with `exit_code`, its log ended, without the static objects' destructors
// (and the exit handlers of the libraries that work is still inside).
int ShutDown(int exit_code, pelrin_main::StopSignals& signals, BackgroundWork& work, const TestingHooks& hooks) {
  const base::CancellationToken stop = signals.Token();
  signals.ShutDownBegins();
  PauseForTesting(hooks, kPauseShutDown, stop);
  LogFormat("exit code {}")(exit_code);
  const bool work_ended = work.End();
  boot::Uninitialize(stop);
  if (!work_ended) {
    std::fflush(nullptr);
    _exit(exit_code);
  }
  return exit_code;
}

// The exit code of a run that ends before its task: `code`, or cancelled
// when a stop came meanwhile or the display's server went away (either
// ended the card that was shown, and the user answered nothing).
int CodeBeforeTheTask(int code, const base::CancellationToken& stop) {
  if (stop.IsCancelled()) {
    LogFormat("stop signal before the task: the run ends as cancelled")();
    return impl::kInstUserCancelled;
  }
  if (ui::IsDisplayLost()) {
    LogFormat("the display went away before the task: the run ends as cancelled")();
    return impl::kInstUserCancelled;
  }
  return code;
}

void PauseReportQueueForTesting(const TestingHooks& hooks, const base::CancellationToken& stop) {
  if (hooks.pause_at != kPauseReportQueue) return;
  kivoral_report::Reporter::GetInstance().SetBeforeQueuedReportForTesting([hooks, stop, paused = false]() mutable {
    if (std::exchange(paused, true)) return;
    PauseForTesting(hooks, kPauseReportQueue, stop);
  });
}

// The installer's life from start-up to its exit code.
int RunInstaller(pelrin_main::StopSignals& signals, const TestingHooks& hooks) {
  const base::CancellationToken stop = signals.Token();
  // The windows and cards show on this thread. A stop before the task
  // ends whatever card is up, and every card after it, at once.
  const std::shared_ptr<ui::Inbox> ui_inbox = ui::MessageLoop::ForThisThread().inbox();
  const base::CancellationCallback end_cards(stop, [ui_inbox] { ui_inbox->EndSession(); });
  PauseReportQueueForTesting(hooks, stop);
  BackgroundWork work(stop);
  // The font loader looks at the work's token, which the stop cancels a
  // moment after its own: the pause waits for that one, so the loader
  // never finds the stop undone once the pause is over.
  PauseDisplayConnectionForTesting(hooks);
  PauseFontLoadForTesting(hooks, work.Token());
  PauseBackgroundWorkForTesting(hooks, work, stop);
  switch (boot::Initialize(platform::GetModuleHandleW(nullptr), work.Token(), work.Tasks())) {
    case boot::StartUp::kReady:
      break;
    case boot::StartUp::kAnotherInstaller:
      // A refused start leaves the running installer's things alone.
      return ShutDown(CodeBeforeTheTask(0, stop), signals, work, hooks);
    case boot::StartUp::kNamedObjectsFailed:
      return ShutDown(boot::kNamedObjectsFailedExitCode, signals, work, hooks);
  }
  CrashIfAskedForTesting(hooks.crash);
  boot::SaveSvid(VireloClient::VireloDeviceId());
  (void)work.Tasks().Post("env status",
                          [](const base::CancellationToken&) { boot::ReportEnvStatus(kEnvStatusSource); });
  std::unique_ptr<Front> front = MakeFront(signals, ui_inbox);
  std::shared_ptr<impl::InstallImpl> task = ChooseTask(front->Notify());

  // Waited for also after a stop, which ends its requests at once: its
  // thread must be done before the process ends.
  const AiStarterStatusResult verdict = g_global_config->ai_starter_status.get();
  LogFormat("device condition: {} {}")(verdict.code, verdict.detail);
  if (verdict.code < 0 && stop.IsCancelled()) {
    // The stop cut the request short: no network failure to show or
    // report, and no verdict to record.
    StoppedBeforeTheTask();
  } else if (verdict.code < 0) {
    LogFormat("pelrin env detect network error before event loop")();
    boot::ShowNetworkErrorCard();
    ReportRefusal(kNetworkErrorCode, std::string());
    g_global_config->exit_code.store(CodeBeforeTheTask(kNetworkErrorCode, stop));
  } else if (verdict.code == 0) {
    LogFormat("pelrin env detect not allowed before event loop")();
    boot::ShowNotAllowedCard(boot::FormatUnmetRequirements(verdict.detail));
    ReportRefusal(kDeviceNotAllowedCode, verdict.detail);
    g_global_config->exit_code.store(CodeBeforeTheTask(kDeviceNotAllowedCode, stop));
  } else {
    PauseForTesting(hooks, kPauseBeforeTask, stop);
    front->Run(std::move(task));
    PauseForTesting(hooks, kPauseTaskOver, stop);
    SaveDeviceCondition(verdict);
  }
  const int exit_code = ShutDown(g_global_config->exit_code.load(), signals, work, hooks);
  // The task, then the front (its host or window) go after shut-down: they
  // must not rely on the logger or the reporter any more.
  task.reset();
  front.reset();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: a write to a peer that has gone must fail,
  // not end the process before its shut-down.
  platform::IgnoreBrokenPipeSignal();
  platform::EnableDisplayThreads();  // before any thread or X call
  // Before anything touches the environment: root working in a user's
  // environment would follow that user's links into root's files.
  switch (platform::GiveUpRootForInvokingUser()) {
    case platform::RootDrop::kFailed:
      std::fprintf(stderr, "pelrin_install: cannot give up root for the invoking user\n");
      return kCannotDropRootExitCode;
    case platform::RootDrop::kNoGroup:
      std::fprintf(stderr,
                   "pelrin_install: the invoking user (uid %u) has no passwd entry and neither SUDO_GID nor the "
                   "caller of pkexec gives its group; not running as that user with root's group\n",
                   static_cast<unsigned>(platform::GetInvokingUser().uid));
      return kCannotDropRootExitCode;
    case platform::RootDrop::kNotRoot:
    case platform::RootDrop::kStaysRoot:
    case platform::RootDrop::kDropped:
      break;
  }
  platform::AnchorEnvRoot();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", PELRIN_VERSION_TEXT);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintHelp();
      return 0;
    }
  }
  const TestingHooks hooks = ReadTestingHooks();
  // The stop signals are blocked since the program's first code (see
  // stop_signals.h); one that comes before their thread runs waits for it.
  PauseAtProgramStartForTesting(hooks);
  // A display server that does not answer would hold the display's thread,
  // and with it the way out, in Xlib's wait for it.
  pelrin_main::StopSignals signals(hooks.stop_limit, impl::kInstUserCancelled,
                                   [] { (void)ui::LetGoOfSilentDisplay(); });
  WireLayers();
  return RunInstaller(signals, hooks);
}

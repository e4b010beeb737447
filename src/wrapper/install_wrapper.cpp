#include "wrapper/install_wrapper.h"

#include <mutex>
#include <string>

#include "base/flow_event_params.h"
#include "base/report_catalogue.h"
#include "base/logger.h"
#include "base/marks.h"
#include "global_config/global_config.h"
#include "tool/launch_pelrin.h"
#include "tool/shortcuts.h"

namespace wrapper {
namespace {

// The one exit wait of the process: the mutex is held for the whole wait,
// so a second caller blocks until the first is done and then finds `done`.
std::mutex g_exit_once_mutex;
bool g_exit_once_done = false;

std::atomic<std::int64_t> g_task_exit_wait_ms{kTaskExitWaitMs.count()};

// Guards starting task_runner against WaitTaskExit from another thread, and
// `task` against IPC threads reading it while the entry sets it.
std::mutex& TaskMutex() {
  static std::mutex mutex;
  return mutex;
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() -
                                                                          now);
  if (wait >= room) return std::chrono::steady_clock::time_point::max();
  return now + wait;
}

constexpr char16_t kDesktopLinkMark[] = u"vavid.sdk.desktop_link.mark";

}  // namespace

InstallWrapper::InstallWrapper(impl::ControlSettings settings) : control_settings(std::move(settings)) {}

InstallWrapper::~InstallWrapper() {
  if (task_runner) {
    // Only a wrapper that never went through Exit gets here; the runner's
    // thread runs on with its own reference to the task (a runner's
    // destruction never waits).
    LogFormat("install wrapper released with its task thread running; detached")();
    if (task) task->Cancel();
    task_runner.reset();
  }
}

void InstallWrapper::SetTask(std::shared_ptr<impl::InstallImpl> new_task) {
  std::lock_guard lock(TaskMutex());
  task = std::move(new_task);
}

bool InstallWrapper::StartTaskThread() {
  std::lock_guard lock(TaskMutex());
  if (!task || task_runner || exiting.load()) return false;
  auto runner = std::make_unique<base::TaskRunner>(1);
  if (!runner->PostTerminatingOnThrow("install task",
                                      [running = task](const base::CancellationToken&) { (void)running->Main(); })) {
    return false;
  }
  task_runner = std::move(runner);
  return true;
}

void InstallWrapper::OnUserInstallCtrl(const impl::InstallCtrl& ctrl) {
  std::shared_ptr<impl::InstallImpl> current;
  {
    std::lock_guard lock(TaskMutex());
    current = task;
  }
  if (!current) return;
  if (ctrl.app_id.value_or(std::string()) != control_settings.app_id ||
      ctrl.source.value_or(std::string()) != control_settings.sdk_product) {
    return;
  }
  switch (ctrl.code) {
    case impl::kCtrlResume:
      current->Resume();
      LogFormat("[user-ctrl] resume")();
      break;
    case impl::kCtrlPause:
      current->Pause();
      LogFormat("[user-ctrl] pause")();
      break;
    case impl::kCtrlStop:
      Exit();
      LogFormat("[user-ctrl] stop")();
      break;
    default:
      break;
  }
}

void InstallWrapper::Exit() { WaitTaskExitOnce(); }

void InstallWrapper::WaitTaskExitOnce() {
  std::lock_guard once(g_exit_once_mutex);
  if (g_exit_once_done) return;
  g_exit_once_done = true;
  WaitTaskExit();
}

void InstallWrapper::WaitTaskExit() {
  std::shared_ptr<impl::InstallImpl> current;
  bool started = false;
  {
    std::lock_guard lock(TaskMutex());
    exiting.exchange(true);
    current = task;
    started = task_runner != nullptr;
  }
  if (current) current->Cancel();
  if (!started) return;
  bool finished = false;
  if (current) {
    std::unique_lock lock(current->finish_mutex());
    finished = current->WaitTaskFinished(lock, DeadlineAfter(std::chrono::milliseconds(g_task_exit_wait_ms.load())));
  }
  if (finished) {
    LogFormat("install_task exit, success")();
    task_runner->Join();
    task_runner.reset();
    return;
  }
  LogFormat("install_task exit stuck")();
  base::ErrorReportInfo info;
  info.error_code = impl::kInstTaskExitStuck;
  base::Catalogue()->ReportError(info);
  // Let go: the task runs on with its own reference and ends on its own.
  task_runner.reset();
}

void InstallWrapper::SetTaskExitWaitForTesting(std::chrono::milliseconds wait) {
  g_task_exit_wait_ms = wait.count() > 0 ? wait.count() : kTaskExitWaitMs.count();
}

void InstallWrapper::ResetExitOnceForTesting() {
  std::lock_guard once(g_exit_once_mutex);
  g_exit_once_done = false;
}

void CreateStoreShortcuts() {
  const InstallSource source = g_global_config->SourceSnapshot();
  const MarkFlag mark(kDesktopLinkMark);
  const std::uint32_t desktop = source.create_desktop_link.value_or(0);
  if (g_global_config->desktop_link_user_set && desktop == 0) {
    // The user declined: later installers must not make it either.
    (void)mark.Set();
  } else if (!mark.IsSet() && desktop == 1) {
    tool::CreateDesktopLink();
  }
  if (source.create_start_menu_link.value_or(0) == 1) (void)tool::CreateStartMenuLink();
}

void LaunchProtocol() {
  const InstallSource source = g_global_config->SourceSnapshot();
  std::string protocol = source.client_pseudo_protocol.value_or(std::string());
  bool ok = false;
  if (!protocol.empty()) {
    ok = tool::LaunchPelrinEx(protocol, source.pullup_type.value_or(1) != 1);
  } else if (ShouldInstallApp()) {
    ok = tool::LaunchPelrinWithApp(protocol);
  } else {
    ok = tool::LaunchPelrin(protocol);
  }
  if (!ok) LogFormat("Fail to launch pelrin!!")();
  base::Catalogue()->ReportLaunchStore(ok, protocol);
}

}  // namespace wrapper

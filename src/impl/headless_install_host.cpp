/*
 * Implements the headless host. The Notify slots wrap each record in the Record variant and post
 * it to the one-thread records_ runner, where Serve logs it through the matching On slot and then
 * hands it to the observer. The window's message loop runs on window_runner_ and forwards the
 * child-installer message to the attached task. The task is reached through a weak pointer locked
 * under task_mutex_ on each use, so a message or control that arrives after the task is gone does
 * nothing. Destruction ends the window loop with WM_QUIT before the window is freed, and then
 * drains the record queue.
 */
#include "impl/headless_install_host.h"

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "platform/win_error.h"

namespace impl {
namespace {

// Where the headless window stands: the size the installer window has.
constexpr platform::RECT kHostWindowRect{0, 0, 800, 500};

// Renders an optional for a log line: "-" when it is empty, otherwise the value formatted by fmt.
template <typename T>
std::string OptionalText(const std::optional<T>& value) {
  if (!value) return "-";
  return fmt::format("{}", *value);
}

}  // namespace

std::shared_ptr<HeadlessInstallHost> HeadlessInstallHost::Create(ControlSettings settings, Observer observer) {
  // The constructor is private, so the host is made with new instead of make_shared. InitIpc runs
  // only once the shared pointer exists, so the handlers it registers can refer to the host.
  std::shared_ptr<HeadlessInstallHost> host(new HeadlessInstallHost(settings, std::move(observer)));
  InitIpc(host, settings);
  return host;
}

HeadlessInstallHost::HeadlessInstallHost(ControlSettings settings, Observer observer)
    : settings_(std::move(settings)), observer_(std::move(observer)) {
  // The window is created with an empty title on the creating thread. On failure window_ stays
  // null: the host then works without a window, and GetWindowHandle returns null.
  window_ = platform::TopLevelWindow::Create(kInstallWindowClass, u"", kHostWindowRect);
  if (!window_) {
    LogFormat("installer window not created, error {}")(platform::GetLastError());
  } else if (!window_runner_.Post("installer window", [this](const base::CancellationToken&) { ServeWindow(); })) {
    LogFormat("installer window not served")();
  }
}

HeadlessInstallHost::~HeadlessInstallHost() {
  // Without a window no loop was posted, so there is nothing to quit or to join.
  if (window_) {
    // Posted by the owner to itself, so it cannot fail for a living window.
    platform::PostMessageW(window_->handle(), platform::WM_QUIT, 0, 0);
    // Join waits until ServeWindow has seen WM_QUIT and returned. Only then can window_ be reset
    // without the loop still using it.
    window_runner_.Join();
  }
  window_.reset();
  records_.Join();  // serves what is still queued
}

void HeadlessInstallHost::AttachTask(std::weak_ptr<InstallImpl> task) {
  std::lock_guard lock(task_mutex_);
  task_ = std::move(task);
}

void HeadlessInstallHost::Enqueue(Record record) {
  // The record is moved into the posted task and served later on the records runner, so the caller
  // does not wait for the logging. A post the runner refuses loses the record, with a log line.
  if (!records_.Post("install host record",
                     [this, record = std::move(record)](const base::CancellationToken&) { Serve(record); })) {
    LogFormat("install host record dropped")();
  }
}

void HeadlessInstallHost::Serve(const Record& record) {
  // The branches cover the three notified kinds. An InstallCtrl matches none of them and is only
  // observed, since OnUserInstallCtrl observes controls itself.
  if (const auto* status = std::get_if<InstallStatus>(&record)) {
    OnInstallCtrl(*status);
  } else if (const auto* ctrl = std::get_if<AppInstallCtrl>(&record)) {
    OnAppInstallCtrl(*ctrl);
  } else if (const auto* params = std::get_if<InstallerParams>(&record)) {
    OnInstallerParamsChange(*params);
  }
  // The observer sees the record after its log line, on the records runner, one record at a time.
  Observe(record);
}

void HeadlessInstallHost::Observe(const Record& record) {
  if (observer_) observer_(record);
}

platform::HWND HeadlessInstallHost::GetWindowHandle() { return window_ ? window_->handle() : nullptr; }

void HeadlessInstallHost::MoveWindow(const platform::RECT& rect) {
  if (window_) window_->SetRect(rect);
}

void HeadlessInstallHost::ServeWindow() {
  platform::MSG msg;
  while (true) {
    // The wait has no time limit, so the thread wakes only for a message. A failed wait ends the
    // loop for good, and the window is no longer served.
    if (!window_->WaitMessage(&msg, platform::INFINITE)) {
      LogFormat("window message wait failed, error {}")(platform::GetLastError());
      return;
    }
    // WM_QUIT is what the destructor posts; returning here is what lets the destructor's Join
    // finish.
    if (msg.message == platform::WM_QUIT) return;
    if (msg.message == platform::WM_SHOWWINDOW || msg.message == platform::WM_ACTIVATE) {
      // Nothing to show: another installer asked for this one to be seen.
      LogFormat("installer window asked to show (message {:#x}, {})")(msg.message, msg.wParam);
      continue;
    }
    if (msg.message == kMsgChildInstallerReady) {
      LogFormat("OnChildInstallerNotifyWindowClose")();
      // The task is copied out under the mutex and used after the lock is released, so
      // SetChildReady does not run while AttachTask waits for the lock.
      std::shared_ptr<InstallImpl> task;
      {
        std::lock_guard lock(task_mutex_);
        task = task_.lock();
      }
      if (task) task->SetChildReady();
    } else if (msg.message == kMsgShowAiStarterOption) {
      LogFormat("fetch ai starter status is true")();
    } else {
      // Any other message is only logged, with its number in hex.
      LogFormat("window message {:#x} ignored")(msg.message);
    }
  }
}

// Each Notify slot only queues its record; the matching On slot runs later on the records runner.
void HeadlessInstallHost::NotifyInstallCtrl(const InstallStatus& status) { Enqueue(status); }
void HeadlessInstallHost::NotifyAppInstallCtrl(const AppInstallCtrl& ctrl) { Enqueue(ctrl); }
void HeadlessInstallHost::NotifyInstallerParamsChange(const InstallerParams& params) { Enqueue(params); }

void HeadlessInstallHost::OnInstallCtrl(const InstallStatus& status) {
  // Optional fields that hold nothing print as "-", so a status that carries only its state logs
  // every other field as "-".
  LogFormat("install status: state={}, component_type={}, percent={}, count={}, message={}")(
      status.state, OptionalText(status.component_type), OptionalText(status.percent), OptionalText(status.count),
      OptionalText(status.message));
}

void HeadlessInstallHost::OnAppInstallCtrl(const AppInstallCtrl& ctrl) {
  LogFormat("app install status: pkgname={}, status={}, percent={}, completed={}, total={}, speed={}, "
            "engine_progress={}, game_type={}, engine_name={}, code={}, new_code={}")(
      ctrl.pkgname, ctrl.status, ctrl.percent, ctrl.completed_length, ctrl.total_length, ctrl.download_speed,
      ctrl.engine_progress, OptionalText(ctrl.game_type), OptionalText(ctrl.engine_name), OptionalText(ctrl.code),
      OptionalText(ctrl.new_code));
}

void HeadlessInstallHost::OnInstallerParamsChange(const InstallerParams& params) {
  // The dump is a single line that keeps non-ASCII characters as they are. Invalid UTF-8 in the
  // strings is replaced instead of making dump throw.
  LogFormat("installer params: {}")(nlohmann::json(params).dump(-1, ' ', false,
                                                                nlohmann::json::error_handler_t::replace));
}

void HeadlessInstallHost::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  std::shared_ptr<InstallImpl> task;
  {
    std::lock_guard lock(task_mutex_);
    task = task_.lock();
  }
  // The app id and the source must both match exactly. An absent field compares as an empty
  // string, so it matches only an empty setting. For example, a control with app_id equal to the
  // installer's and no source acts only when settings_.sdk_product is empty.
  if (task && ctrl.app_id.value_or(std::string()) == settings_.app_id &&
      ctrl.source.value_or(std::string()) == settings_.sdk_product) {
    switch (ctrl.code) {
      case kCtrlResume:
        LogFormat("[user-ctrl] resume")();
        task->Resume();
        break;
      case kCtrlPause:
        LogFormat("[user-ctrl] pause")();
        task->Pause();
        break;
      case kCtrlStop:
        LogFormat("[user-ctrl] stop")();
        task->Cancel();
        break;
      // Codes other than 0, 1 and 2 are dropped silently, but the control is still observed.
      default:
        break;
    }
  } else {
    LogFormat("user control {} not for this installer")(ctrl.code);
  }
  // The control is observed whether or not it acted, on the caller's thread rather than on the
  // records runner.
  Observe(ctrl);
}

}  // namespace impl

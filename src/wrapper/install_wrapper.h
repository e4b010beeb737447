#pragma once
// InstallWrapper: the part of the installer window that owns the install
// task and the task runner whose one thread runs it, and that answers the
// engine's notification interface. The window classes InstallUI and
// InstallWindow derive from it.
//
// Ownership: `task` is owned (shared, so that a task thread abandoned by
// WaitTaskExit keeps its task alive until it ends on its own); destroying
// the wrapper releases the task. `task_runner` is made only while `task` is
// present, when the task starts, and is held until the task is waited for:
// WaitTaskExit joins it or lets it go (its thread runs on, holding the
// task), and the destructor lets it go as a last resort (logged). An
// exception out of the task's Main ends the process at the throw point, as
// on a thread of its own (TaskRunner::PostTerminatingOnThrow).
//
// Threads: Exit and OnUserInstallCtrl may run on any thread (the window
// thread, IPC handler threads), at the same time; the wait for the task
// happens once per process, and a second caller blocks until it is over.
// `exiting` is atomic because the window thread reads it while another
// thread may set it.
//
// After Exit: the task was cancelled, and either joined (it reached 8, 100
// or 101 within the wait) or its runner let go with "ry_error" 103
// reported; `task_runner` is empty and `exiting` is true for good.
#include <atomic>
#include <chrono>
#include <memory>

#include "base/task_runner.h"
#include "impl/control_messages.h"
#include "impl/install_impl.h"
#include "impl/install_notify.h"

namespace wrapper {

// How long Exit waits for the task to reach a final state.
inline constexpr std::chrono::milliseconds kTaskExitWaitMs{120'000};

class InstallWrapper : public impl::IInstallNotify {
 public:
  // `settings`: the app id and SDK product that OnUserInstallCtrl matches
  // controls against (read once at the edge, impl::ReadControlSettings).
  // The IPC handlers are registered by the owner once the object is
  // complete (IInstallNotify::InitIpc; InstallWindow::Create does it).
  explicit InstallWrapper(impl::ControlSettings settings);
  ~InstallWrapper() override;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;

  // Pause (1), resume (0) or stop (2) the task when the control's app id
  // and source (empty when absent) equal the installer's; ignored without
  // a task. Stop runs the virtual Exit. Any thread.
  void OnUserInstallCtrl(const impl::InstallCtrl& ctrl) override;

  // Creates, shows and runs the window; returns when it has closed.
  virtual void Exec() = 0;
  // Stops the installer: here the task only (WaitTaskExit once per process);
  // InstallUI's override does the rest. Any thread, any number of times.
  virtual void Exit();

  // Cancels the task and waits for it (see the header comment).
  void WaitTaskExit();

  // The entry moves the task in before the window runs.
  void SetTask(std::shared_ptr<impl::InstallImpl> new_task);
  [[nodiscard]] impl::InstallImpl* GetTask() const { return task.get(); }
  // Starts the task's Main on `task_runner`; false (nothing started)
  // without a task, when it was started before or when no thread could be
  // started. Window thread.
  [[nodiscard]] bool StartTaskThread();
  [[nodiscard]] bool IsExiting() const { return exiting.load(); }

  // The exit wait (kTaskExitWaitMs) for tests; zero or less restores it.
  static void SetTaskExitWaitForTesting(std::chrono::milliseconds wait);
  // Lets the next Exit wait for the task again, as in a new process.
  static void ResetExitOnceForTesting();

 protected:
  // Runs WaitTaskExit unless a run of it already began in this process;
  // a caller that comes while it runs blocks until it is over.
  void WaitTaskExitOnce();

  const impl::ControlSettings control_settings;

  std::atomic<bool> exiting{false};
  std::shared_ptr<impl::InstallImpl> task;
  // The install task's runner from its start until it was waited for or
  // let go; empty otherwise.
  std::unique_ptr<base::TaskRunner> task_runner;
};

// The desktop and start-menu links as the install source asks, once the
// install is complete (the desktop mark "vavid.sdk.desktop_link.mark"
// keeps a declined desktop link declined for later installers too).
void CreateStoreShortcuts();

// Starts the product the way the install source asks (its pseudo-protocol,
// the app to install, or the window activation) and reports
// "installer_launch_store" with the outcome and the protocol sent.
void LaunchProtocol();

}  // namespace wrapper

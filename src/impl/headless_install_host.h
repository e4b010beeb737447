#pragma once
// The host of an installer task while the program has no window: it
// implements IInstallNotify by copying every record into a queue that a
// thread of its own serves, logging each one there (the window will later
// do the same with its UI thread), and it steers the task on the app
// store's pause, resume and stop controls. It also owns the installer's
// top-level window (class "pelrin_install"), so that other processes can
// find it and post to it, and serves that window's messages on a second
// thread of its own: WM_USER+20 (a child installer took over) reaches the
// attached task's SetChildReady.
//
// Ownership: made shared by Create, which also registers the control-message
// handlers, which hold it only while one runs (see IInstallNotify). The
// destructor ends the window's thread, then serves what is queued and waits
// for it. The task is held weakly.
//
// Threads: both of the host's threads are tasks of its own one-thread
// TaskRunners. The Notify slots and OnUserInstallCtrl may be called from any
// thread at once; the On slots and the observer (for queued records) run on
// the host's record runner, one at a time in the order the records were
// queued; a record whose slot or observer throws is logged and the next one
// served. The observer of a control runs on the caller's thread of
// OnUserInstallCtrl.
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "base/task_runner.h"
#include "impl/install_impl.h"
#include "impl/install_notify.h"
#include "platform/window.h"

namespace impl {

// The installer window's class name, which other processes look for.
inline constexpr char16_t kInstallWindowClass[] = u"pelrin_install";
// Messages other processes post to the installer window.
inline constexpr platform::UINT kMsgChildInstallerReady = platform::WM_USER + 20;
inline constexpr platform::UINT kMsgShowAiStarterOption = platform::WM_USER + 21;

class HeadlessInstallHost final : public IInstallNotify {
 public:
  using Record = std::variant<InstallStatus, AppInstallCtrl, InstallerParams, InstallCtrl>;
  using Observer = std::function<void(const Record&)>;

  // A host with its thread running and its control handlers registered.
  // `observer` (may be empty) sees every record after it was logged.
  [[nodiscard]] static std::shared_ptr<HeadlessInstallHost> Create(ControlSettings settings,
                                                                   Observer observer = Observer());
  ~HeadlessInstallHost() override;

  // The task the controls act on; none until set.
  void AttachTask(std::weak_ptr<InstallImpl> task);

  void NotifyInstallCtrl(const InstallStatus& status) override;
  void NotifyAppInstallCtrl(const AppInstallCtrl& ctrl) override;
  void NotifyInstallerParamsChange(const InstallerParams& params) override;
  void OnInstallCtrl(const InstallStatus& status) override;
  void OnAppInstallCtrl(const AppInstallCtrl& ctrl) override;
  // Acts only while a task is attached and when the control's app id and
  // source (empty when absent) equal the installer's: 0 resumes, 1 pauses,
  // 2 cancels the task; other codes are ignored.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  void OnInstallerParamsChange(const InstallerParams& params) override;
  // The host's window; null when the window table could not take it (the
  // host then works without one).
  platform::HWND GetWindowHandle() override;
  // Moves the host's window (what GetWindowRect reports to others).
  void MoveWindow(const platform::RECT& rect);

 private:
  HeadlessInstallHost(ControlSettings settings, Observer observer);
  void Enqueue(Record record);
  void Serve(const Record& record);
  void Observe(const Record& record);
  void ServeWindow();

  const ControlSettings settings_;
  const Observer observer_;
  std::mutex task_mutex_;
  std::weak_ptr<InstallImpl> task_;  // under task_mutex_
  base::TaskRunner records_{1};  // serves queued records in order
  std::unique_ptr<platform::TopLevelWindow> window_;
  base::TaskRunner window_runner_{1};  // serves window_'s messages
};

}  // namespace impl

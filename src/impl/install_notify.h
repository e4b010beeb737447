#pragma once
// The contract between an installer task and what shows it (the window, or
// the headless host until the window exists), and the app store's control
// messages that reach it over IPC.
//
// Threads: slots 1 to 3 and 7 are called from any thread (the task thread,
// the install thread, download callbacks, IPC handler threads), concurrently;
// an implementation copies the record, hands the copy to a thread of its
// own and returns at once, never waiting for the task. Slots 5, 6 and 8 run
// on that thread of the implementation. The records passed in live only
// during the call.
//
// Lifetime: InitIpc registers the control-message handlers with the
// process's IPC layer for the rest of the process; they keep the object
// weakly and hold it only while a handler runs, so it may go at any time
// (even while the layer still runs, or a late handler thread outlives the
// layer's stop): a message that comes after it went is logged and dropped.
// The last owner's release may therefore run the destructor on an IPC
// handler thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "impl/control_messages.h"
#include "impl/install_status.h"
#include "platform/window.h"

namespace ipc {
struct IpcPacket;
}

namespace impl {

// What the control-message handlers and the window's control slot compare
// against, read once from the configuration at start-up.
struct ControlSettings {
  std::int32_t install_action = 0;           // 1: download only
  std::optional<std::uint64_t> channel_id;  // the install source's
  std::string app_id;                       // the install source's ("" when none)
  std::string sdk_product;
};

class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;

  // Slot 1: a status of the task.
  virtual void NotifyInstallCtrl(const InstallStatus& status) = 0;
  // Slot 2: an app-store status of the app the store handles.
  virtual void NotifyAppInstallCtrl(const AppInstallCtrl& ctrl) = 0;
  // Slot 3: the installer's parameters changed.
  virtual void NotifyInstallerParamsChange(const InstallerParams&) {}
  // Slot 4: the implementing window, null when there is none.
  virtual platform::HWND GetWindowHandle() { return nullptr; }
  // Slots 5, 6 and 8: act on the copies handed over by slots 1, 2 and 3.
  virtual void OnInstallCtrl(const InstallStatus& status) = 0;
  virtual void OnAppInstallCtrl(const AppInstallCtrl& ctrl) = 0;
  // Slot 7: pause (1), resume (0) or stop (2) the task when the control is
  // meant for this installer.
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;
  virtual void OnInstallerParamsChange(const InstallerParams&) {}

  // Registers, in this order, message 50003, message 50002, the query 50001
  // (download-only runs only, and only when the query has no handler yet),
  // message 50004 and message 50005 with the process's IPC layer, each
  // keeping `notify` weakly. An id that already has a handler keeps it.
  // Called once, by the factory of the implementation once the object is
  // complete, so that no message reaches a half-built object.
  static void InitIpc(const std::shared_ptr<IInstallNotify>& notify, const ControlSettings& settings);
};

// The handlers InitIpc registers; each returns whether the message was
// acted on. None throws: malformed data is logged and dropped.
bool HandleAppInstallStateMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet);
bool HandleInstallCtrlMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet);
bool HandleInstallerParamsMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet);
bool HandleCheckEnvironmentMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet);
// The stop-download responder: calls slot 7 with a stop when the query's
// channel matches `settings` (both absent, or both present and equal);
// replies JSON null in every case.
nlohmann::json RespondStopDownload(IInstallNotify* notify, const ControlSettings& settings,
                                   const nlohmann::json& request);

}  // namespace impl

/*
 * Binds the installer's IPC messages to an IInstallNotify and, when install_action is 1, also the
 * stop-download query. Each JSON payload is turned into a typed struct and forwarded to one notify
 * callback. InitIpc captures only a weak pointer. Every handler goes through WithNotify, which
 * locks that pointer for the length of the call and returns a fallback when the object is gone:
 * false for messages, JSON null for the query. Each Handle function parses inside a try block and
 * returns false after logging a parse failure. An app-install status missing from the table also
 * returns false; every other path returns true.
 */
#include "impl/install_notify.h"

#include <chrono>

#include "base/logger.h"
#include "common/data/installer_app_install_state.h"
#include "global_config/startup_tables.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_query.h"

namespace impl {

namespace {

// Runs a handler with the notify held for the length of the call. The IPC
// layer runs each handler on a detached thread that may still be on its way
// when the layer's stop has given up waiting for it, and the registration
// lasts as long as the process, longer than the object it was made for; a
// message that comes when the object is gone is dropped.
template <typename Result, typename Handle>
Result WithNotify(const std::weak_ptr<IInstallNotify>& weak, std::int32_t id, Result dropped, Handle handle) {
  // The local shared_ptr keeps the object alive until handle returns, even if its last other owner
  // releases it during the call.
  const std::shared_ptr<IInstallNotify> notify = weak.lock();
  if (!notify) {
    LogFormat("ipc {} dropped: its receiver is gone")(id);
    return dropped;
  }
  return handle(notify.get());
}

}  // namespace

void IInstallNotify::InitIpc(const std::shared_ptr<IInstallNotify>& notify, const ControlSettings& settings) {
  IpcCenter& center = IpcCenter::Instance();
  const auto& handlers = center.MsgHandler();
  const std::weak_ptr<IInstallNotify> weak = notify;
  // Turns a free handler taking (notify, packet) into a registry entry; the lambda is generic in
  // handle, so any such function pointer fits, and id is captured for the drop log.
  const auto message = [weak](std::int32_t id, auto handle) {
    // Captures weak by value, so the entry holds no strong reference and never keeps the notify
    // alive for the life of the registration.
    return ipc::MsgHandlerEntry{id, [weak, id, handle](std::shared_ptr<ipc::IpcPacket> packet) {
                                  return WithNotify(weak, id, false,
                                                    [&](IInstallNotify* held) { return handle(held, packet); });
                                }};
  };
  (void)handlers->Register(message(ipc::kMsgAppInstallState, &HandleAppInstallStateMessage));
  (void)handlers->Register(message(ipc::kMsgInstallCtrl, &HandleInstallCtrlMessage));
  // Only installers with install_action 1 answer the query; settings is captured by copy, so the
  // handler does not depend on the caller's settings object.
  if (settings.install_action == 1) {
    // The responder keeps the first handler of an id.
    center.QueryResponser()->Register({ipc::kQueryStopDownload, [weak, settings](const nlohmann::json& request) {
                                         return WithNotify(weak, ipc::kQueryStopDownload, nlohmann::json(nullptr),
                                                           [&](IInstallNotify* held) {
                                                             return RespondStopDownload(held, settings, request);
                                                           });
                                       }});
  }
  (void)handlers->Register(message(ipc::kMsgInstallerParams, &HandleInstallerParamsMessage));
  (void)handlers->Register(message(ipc::kMsgCheckEnvironmentResult, &HandleCheckEnvironmentMessage));
}

bool HandleAppInstallStateMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  InstallerAppInstallState state;
  try {
    // get<> throws on a missing or mistyped field; the catch turns a malformed packet into a
    // logged false rather than an exception on the IPC thread.
    state = packet->data.get<InstallerAppInstallState>();
  } catch (const std::exception& e) {
    LogFormat("Json parse error, please check InstallerAppInstallState, {}")(e.what());
    return false;
  }
  // A status found in AppStateEventNames is translated to that table's event value before it
  // reaches the notify.
  const auto event = AppStateEventNames.find(state.status);
  if (event == AppStateEventNames.end()) {
    LogFormat("Ignore handle status in installer, status:{}")(state.status);
    return false;
  }
  AppInstallCtrl ctrl;
  ctrl.pkgname = state.pkgname;
  ctrl.status = event->second;
  ctrl.percent = state.percent;
  ctrl.completed_length = state.completedLength;
  ctrl.total_length = state.totalLength;
  ctrl.download_speed = state.downloadSpeed;
  ctrl.engine_progress = state.engineProgress;
  // Absent optional fields get defaults: gameType becomes 0 and engine_name becomes "UNKNOWN".
  ctrl.game_type = state.gameType.value_or(0);
  ctrl.engine_name = state.engine_name.value_or("UNKNOWN");
  ctrl.code = state.code;
  ctrl.new_code = state.new_code;
  notify->NotifyAppInstallCtrl(ctrl);
  return true;
}

bool HandleInstallCtrlMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  InstallCtrl ctrl;
  try {
    ctrl = packet->data.get<InstallCtrl>();
  } catch (const std::exception& e) {
    LogFormat("Json parse error, please check InstallCtrl, {}")(e.what());
    return false;
  }
  notify->OnUserInstallCtrl(ctrl);
  return true;
}

bool HandleInstallerParamsMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  InstallerParams params;
  try {
    // The payload is dumped before parsing, so a packet that later fails to parse is still logged;
    // replace turns invalid UTF-8 into a replacement character instead of throwing during the
    // dump.
    LogFormat("InstallParamsChange: {}")(packet->data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    params = packet->data.get<InstallerParams>();
  } catch (const std::exception& e) {
    LogFormat("Json parse error, please check InstallerParams, {}")(e.what());
    return false;
  }
  notify->NotifyInstallerParamsChange(params);
  return true;
}

bool HandleCheckEnvironmentMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  CheckEnvironmentResultMessage message;
  try {
    LogFormat("check envrionment: {}")(packet->data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    message = packet->data.get<CheckEnvironmentResultMessage>();
  } catch (const std::exception& e) {
    LogFormat("Json parse error, please check CheckEnvironmentResultMessage, {}")(e.what());
    return false;
  }
  InstallStatus status;
  switch (message.result) {
    // A started check only stamps EnvCheckStartTime in steady-clock nanoseconds and tells the
    // notify nothing.
    case kEnvCheckStarted:
      EnvCheckStartTime.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
      return true;
    case kEnvCheckCancelled:
      status.state = kStateEnvCheckCancelled;
      break;
    case kEnvCheckPassed:
      status.state = kStateEnvCheckPassed;
      break;
    case kEnvCheckFailed:
      status.state = kStateEnvCheckFailed;
      // Only a failed check carries the message text to the window.
      status.message = message.msg;
      break;
    // Unrecognised results are acknowledged with true but not forwarded.
    default:
      return true;
  }
  notify->NotifyInstallCtrl(status);
  return true;
}

nlohmann::json RespondStopDownload(IInstallNotify* notify, const ControlSettings& settings,
                                   const nlohmann::json& request) {
  QueryStopDownload query;
  try {
    query = request.get<QueryStopDownload>();
  } catch (const std::exception& e) {
    // Treated as a query without a channel: it is not meant for this
    // installer, whose channel is known.
    LogFormat("Json parse error, please check QueryStopDownload, {}")(e.what());
    query.channel_id.reset();
  }
  // An empty channel_id compares unequal to any set value, so parse failures and queries without a
  // channel send no stop; a matching channel sends a stop control naming this app and product.
  if (query.channel_id == settings.channel_id) {
    InstallCtrl stop;
    stop.code = kCtrlStop;
    stop.app_id = settings.app_id;
    stop.source = settings.sdk_product;
    notify->OnUserInstallCtrl(stop);
  }
  // The reply is JSON null whether or not the channel matched; the effect of the query is the stop
  // control passed to the notify.
  return nullptr;
}

}  // namespace impl

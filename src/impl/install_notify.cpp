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

void IInstallNotify::InitIpc(IInstallNotify* notify, const ControlSettings& settings) {
  IpcCenter& center = IpcCenter::Instance();
  const auto& handlers = center.MsgHandler();
  (void)handlers->Register({ipc::kMsgAppInstallState, [notify](std::shared_ptr<ipc::IpcPacket> packet) {
                              return HandleAppInstallStateMessage(notify, packet);
                            }});
  (void)handlers->Register({ipc::kMsgInstallCtrl, [notify](std::shared_ptr<ipc::IpcPacket> packet) {
                              return HandleInstallCtrlMessage(notify, packet);
                            }});
  if (settings.install_action == 1) {
    // The responder keeps the first handler of an id.
    center.QueryResponser()->Register({ipc::kQueryStopDownload, [notify, settings](const nlohmann::json& request) {
                                         return RespondStopDownload(notify, settings, request);
                                       }});
  }
  (void)handlers->Register({ipc::kMsgInstallerParams, [notify](std::shared_ptr<ipc::IpcPacket> packet) {
                              return HandleInstallerParamsMessage(notify, packet);
                            }});
  (void)handlers->Register({ipc::kMsgCheckEnvironmentResult, [notify](std::shared_ptr<ipc::IpcPacket> packet) {
                              return HandleCheckEnvironmentMessage(notify, packet);
                            }});
}

bool HandleAppInstallStateMessage(IInstallNotify* notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  InstallerAppInstallState state;
  try {
    state = packet->data.get<InstallerAppInstallState>();
  } catch (const std::exception& e) {
    LogFormat("Json parse error, please check InstallerAppInstallState, {}")(e.what());
    return false;
  }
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
      status.message = message.msg;
      break;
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
  if (query.channel_id == settings.channel_id) {
    InstallCtrl stop;
    stop.code = kCtrlStop;
    stop.app_id = settings.app_id;
    stop.source = settings.sdk_product;
    notify->OnUserInstallCtrl(stop);
  }
  return nullptr;
}

}  // namespace impl

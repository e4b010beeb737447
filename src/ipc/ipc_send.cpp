/*
 * Decides whether a client type is reached in the global or the local scope, and sends one packet
 * there. JoinsGlobalScope and IsScopeTestedTarget decide where a type receives. IpcSend stamps the
 * packet, writes it as wire bytes, sends it on a new channel handle with a zero timeout and counts
 * the attempt.
 */
#include "ipc/ipc_send.h"

#include "base/privilege.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_channel_handle.h"
#include "ipc/ipc_statistics.h"

namespace ipc {

bool IsScopeTestedTarget(ClientType type) {
  switch (type) {
    case ClientType::kEmulator:
    case ClientType::kPelrinService:
    case ClientType::kPelrinAssistant:
    case ClientType::kZUrOriroreru:
    case ClientType::kDAdUzorodo:
      return true;
    default:
      return false;
  }
}

bool JoinsGlobalScope(ClientType own) { return IsProcessElevated() || !IsScopeTestedTarget(own); }

}  // namespace ipc

bool IpcSend(std::shared_ptr<ipc::IpcPacket> packet, std::optional<bool> uac) {
  if (!packet) return false;
  const std::string name = ClientTypeName(packet->to);
  if (name == ipc::kUnknownClientName) return false;
  IpcCenter& center = IpcCenter::Instance();
  if (center.IsStopped()) return false;

  const bool tested = ipc::IsScopeTestedTarget(packet->to);
  bool scope = true;
  if (uac.has_value()) {
    scope = *uac;
  } else if (tested) {
    scope = IsIpcClientInited(packet->to, true);
  }
  if (tested && !IsIpcClientInited(packet->to, scope)) return false;

  packet->send_time_us = ipc::NowMicros();
  std::string bytes;
  try {
    bytes = ipc::ToWireBytes(*packet);
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON; refuse the packet
    // rather than let the library's error reach the caller.
    return false;
  }

  IpcChannelHandle channel(name, scope, false);
  const bool sent = channel.Send(bytes, 0);
  // Counted only when the target is inited in that scope.
  if (IsIpcClientInited(packet->to, scope)) {
    center.QualityMonitor()->CountSend({packet->from, packet->to, packet->msg_id}, sent);
  }
  channel.Close();
  return sent;
}

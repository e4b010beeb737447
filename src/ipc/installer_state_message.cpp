/*
 * Turns an installer state into a JSON packet for the app-store side and sends it in both scopes.
 * The JSON conversions let the same struct be read back: the optional window handle is written
 * only when present and read as absent when it is missing or null.
 */
#include "ipc/installer_state_message.h"

#include <memory>

#include "base/logger.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_send.h"
#include "platform/json_input.h"

void to_json(nlohmann::json& j, const InstallerStateMessage& m) {
  j = nlohmann::json{{"state", m.state}, {"product_id", m.product_id}};
  if (m.hwnd) j["hwnd"] = *m.hwnd;
}

void from_json(const nlohmann::json& j, InstallerStateMessage& m) {
  m.state = j.at("state").get<std::string>();
  m.product_id = j.at("product_id").get<std::string>();
  // Reset first so that a reused struct never keeps an old handle when the input lacks "hwnd".
  m.hwnd.reset();
  auto it = j.find("hwnd");
  if (it != j.end() && !it->is_null()) m.hwnd = platform::JsonInteger<int32_t>(*it);
}

std::shared_ptr<ipc::IpcPacket> MakeInstallerStatePacket(const InstallerStateMessage& message) {
  // The message is dumped to text and that text is wrapped as a JSON string, so the packet's data
  // is a string rather than an object.
  return std::make_shared<ipc::IpcPacket>(ipc::ClientType::kAppStoreSide, ipc::kMsgInstallerState,
                                          nlohmann::json(nlohmann::json(message).dump()), true);
}

void SendInstallerState(const std::string& state, const std::string& product_id,
                        std::optional<int32_t> hwnd) {
  LogFormat("send state:{}")(state);
  const InstallerStateMessage message{state, product_id, hwnd};
  std::shared_ptr<ipc::IpcPacket> packet;
  try {
    packet = MakeInstallerStatePacket(message);
  } catch (const nlohmann::json::exception&) {
    // A state or product id that is not UTF-8 cannot be written as JSON;
    // both sends count as refused.
  }
  // Each send is tried on its own, so a failed first send does not skip the second. A packet that
  // could not be built logs both failures.
  if (!packet || !IpcSend(packet, true)) {
    LogFormat("send ipc to pcqivsdk failed. is uac mode:true")();
  }
  if (!packet || !IpcSend(packet, false)) {
    LogFormat("send ipc to pcqivsdk uac failed.is uac mode:false")();
  }
}

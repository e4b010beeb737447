#pragma once
// The installer-state message (80005) that tells the app-store side where
// an install driven through its SDK stands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/ipc_packet.h"

struct InstallerStateMessage {
  std::string state;  // "start_install", "end_install", "cancel_install", ...
  std::string product_id;
  std::optional<int32_t> hwnd;  // the installer window's handle value
};

// "hwnd" only when present.
void to_json(nlohmann::json& j, const InstallerStateMessage& m);
void from_json(const nlohmann::json& j, InstallerStateMessage& m);

// Message 80005 to the app-store side (20001), handle_self_ipc set, whose
// data is a JSON string holding the message's compact JSON text. Throws the
// JSON library's type_error for text that is not UTF-8.
std::shared_ptr<ipc::IpcPacket> MakeInstallerStatePacket(const InstallerStateMessage& message);

// Sends the state to the app-store side in the global and then the local
// scope; a refused or failed send is only logged. Any thread.
void SendInstallerState(const std::string& state, const std::string& product_id,
                        std::optional<int32_t> hwnd);

#pragma once
// Sending a packet to another client type.
#include <memory>
#include <optional>

#include "ipc/ipc_packet.h"

// Hands the packet to the target's channel; true when it was queued for a
// receiver. `uac` picks the scope: true global, false local; without a value
// global, except for the targets that may run unelevated (see
// IsScopeTestedTarget), which are reached where they have joined and only
// when they have. Stamps send_time_us into the packet. A packet that cannot
// be written as JSON (a string that is not UTF-8) is refused: false, nothing
// sent or counted. Any thread; one packet object on one thread at a time.
bool IpcSend(std::shared_ptr<ipc::IpcPacket> packet, std::optional<bool> uac);

namespace ipc {
// The five targets whose presence is tested before a send.
bool IsScopeTestedTarget(ClientType type);
}  // namespace ipc

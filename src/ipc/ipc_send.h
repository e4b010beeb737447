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

// Whether a process of type `own` joins the layer (receives, and holds its
// inited mutex) in the global scope rather than its local one: when it runs
// elevated, and whatever its elevation when it is a type that a sender
// naming no scope addresses in the global scope (every type but the five
// above, which are looked for where they joined). The installer is one: its
// siblings' controls and queries come that way. On Windows it always runs
// elevated, its manifest asks for that; here desktop users run it as
// themselves, unelevated, and in their local scope nothing would reach it. Any
// thread.
bool JoinsGlobalScope(ClientType own);
}  // namespace ipc

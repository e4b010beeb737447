#pragma once
// One message of the messaging layer: a JSON payload addressed from one
// client type to another, with optional delivery fields. Its JSON form and
// wire form (compact JSON text and one NUL byte) are shared with the
// product's other processes byte for byte.
//
// A packet is built once and then shared (std::shared_ptr) between the
// receive loop, the dispatcher and handler threads, which only read it.
// Sending stamps send_time_us into the packet, so one packet object is sent
// by one thread at a time.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/ipc_client_type.h"

namespace ipc {

struct IpcPacket {
  ClientType from = ClientType::kUnknown;
  ClientType to = ClientType::kUnknown;
  int32_t msg_id = 0;
  nlohmann::json data;
  // Whether the sender runs elevated; a query's reply goes to the global
  // scope when true or absent, to the local scope when false.
  std::optional<bool> uac;
  // True lets the packet reach the process that sent it.
  std::optional<bool> handle_self_ipc;
  // Microseconds since 1970-01-01 UTC; stamped again by every send.
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id;
  // 0 means any process of the target type.
  std::optional<uint64_t> to_process_id;
  // Only on queries: the channel on which the asker waits for the reply.
  std::optional<std::string> response_channel;

  // An empty record (every optional field absent).
  IpcPacket() = default;
  // A packet to send: uac (elevation of this process), handle_self_ipc,
  // send time, a new GUID, this process's id and to_process_id 0 are set.
  IpcPacket(ClientType from, ClientType to, int32_t msg_id, nlohmann::json data,
            bool handle_self_ipc);
  // The same with `from` = this process's own client type.
  IpcPacket(ClientType to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc);
};

// Keys are written in the JSON library's byte order; optional fields only
// when present.
void to_json(nlohmann::json& j, const IpcPacket& p);
// Fills the defaults of a received packet (uac true, handle_self_ipc false,
// both process ids 0) and overwrites them with the keys found. Throws the
// JSON library's out_of_range for a missing required key and type_error for
// a wrong type.
void from_json(const nlohmann::json& j, IpcPacket& p);

// Compact JSON text (UTF-8 unescaped) followed by one NUL byte. Throws the
// JSON library's type_error when a string is not valid UTF-8.
std::string ToWireBytes(const nlohmann::json& value);
// The text up to the first NUL of a received message.
std::string_view WireText(const char* bytes, size_t size);

// Microseconds since 1970-01-01 UTC.
uint64_t NowMicros();

}  // namespace ipc

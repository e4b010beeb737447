/*
 * Builds, serialises and parses IpcPacket. to_json writes optional keys only when set. from_json
 * resets to the receive defaults first, so an absent key keeps its default. ToWireBytes and
 * WireText add and strip the trailing NUL of the wire form.
 */
#include "ipc/ipc_packet.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <type_traits>

#include "base/guid.h"
#include "base/privilege.h"
#include "ipc/ipc_center.h"
#include "platform/json_input.h"

namespace ipc {
namespace {

// The elevation of a process does not change while it runs.
bool CachedElevation() {
  // Evaluated once, on the first call, then reused for every packet.
  static const bool elevated = IsProcessElevated();
  return elevated;
}

template <typename T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  // Absent and null keys both leave out untouched, so the default set before stays.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // Integers other than bool are read with platform::JsonInteger; bool and strings use the JSON
    // library's get.
    out = platform::JsonInteger<T>(*it);
  } else {
    out = it->template get<T>();
  }
}

template <typename T>
void WriteOptional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  // An empty optional writes no key at all, not a null.
  if (v.has_value()) j[key] = *v;
}

}  // namespace

IpcPacket::IpcPacket(ClientType from_type, ClientType to_type, int32_t id,
                     nlohmann::json payload, bool self)
    : from(from_type),
      to(to_type),
      msg_id(id),
      data(std::move(payload)),
      uac(CachedElevation()),
      handle_self_ipc(self),
      send_time_us(NowMicros()),
      unique_id(NewGuidText()),
      from_process_id(static_cast<uint64_t>(getpid())),
      to_process_id(0) {}

IpcPacket::IpcPacket(ClientType to_type, int32_t id, nlohmann::json payload, bool self)
    : IpcPacket(IpcCenter::Instance().OwnClientType(), to_type, id, std::move(payload),
                self) {}

void to_json(nlohmann::json& j, const IpcPacket& p) {
  j = nlohmann::json::object();
  j["from"] = static_cast<int32_t>(p.from);
  j["to"] = static_cast<int32_t>(p.to);
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  WriteOptional(j, "uac", p.uac);
  WriteOptional(j, "handle_self_ipc", p.handle_self_ipc);
  WriteOptional(j, "send_time_us", p.send_time_us);
  WriteOptional(j, "unique_id", p.unique_id);
  WriteOptional(j, "from_process_id", p.from_process_id);
  WriteOptional(j, "to_process_id", p.to_process_id);
  WriteOptional(j, "response_channel", p.response_channel);
}

void from_json(const nlohmann::json& j, IpcPacket& p) {
  // Starting from an empty packet clears what the target held, e.g. a response_channel from an
  // earlier parse.
  p = IpcPacket();
  p.uac = true;
  p.handle_self_ipc = false;
  p.from_process_id = 0;
  p.to_process_id = 0;
  p.from = static_cast<ClientType>(platform::JsonInteger<int32_t>(j.at("from")));
  p.to = static_cast<ClientType>(platform::JsonInteger<int32_t>(j.at("to")));
  p.msg_id = platform::JsonInteger<int32_t>(j.at("msg_id"));
  // Required, but it may be any JSON value, including null.
  p.data = j.at("data");
  ReadOptional(j, "uac", p.uac);
  ReadOptional(j, "handle_self_ipc", p.handle_self_ipc);
  ReadOptional(j, "send_time_us", p.send_time_us);
  ReadOptional(j, "unique_id", p.unique_id);
  ReadOptional(j, "from_process_id", p.from_process_id);
  ReadOptional(j, "to_process_id", p.to_process_id);
  ReadOptional(j, "response_channel", p.response_channel);
}

std::string ToWireBytes(const nlohmann::json& value) {
  std::string text = value.dump();
  text.push_back('\0');
  return text;
}

std::string_view WireText(const char* bytes, size_t size) {
  if (bytes == nullptr) return {};
  const void* nul = std::memchr(bytes, '\0', size);
  // Without a NUL the whole buffer is taken; e.g. the bytes "{}\0junk" with size 7 give "{}".
  return std::string_view(bytes, nul ? static_cast<const char*>(nul) - bytes : size);
}

uint64_t NowMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace ipc

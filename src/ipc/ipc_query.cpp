#include "ipc/ipc_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/guid.h"
#include "base/exe_path.h"
#include "base/privilege.h"
#include "base/text_convert.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_channel_handle.h"
#include "ipc/ipc_send.h"
#include "ipc/ipc_workers.h"
#include "platform/json_input.h"

namespace ipc {

void to_json(nlohmann::json& j, const QueryRequest& r) {
  j = nlohmann::json{{"query_id", r.query_id}, {"data", r.data}};
}

void from_json(const nlohmann::json& j, QueryRequest& r) {
  r.query_id = platform::JsonInteger<int32_t>(j.at("query_id"));
  r.data = j.at("data");
}

void IpcQueryResponser::Register(QueryHandlerEntry entry) {
  std::lock_guard guard(lock_);
  handlers_.emplace(entry.query_id, std::move(entry));
}

void IpcQueryResponser::Respond(std::shared_ptr<IpcPacket> packet) {
  QueryRequest request;
  try {
    request = packet->data.get<QueryRequest>();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  std::lock_guard guard(lock_);
  auto it = handlers_.find(request.query_id);
  if (it == handlers_.end() || !it->second.handler) return;
  auto handler = it->second.handler;
  StartDetachedWorker(
      "answer of ipc query " + std::to_string(request.query_id),
      [handler = std::move(handler), packet = std::move(packet), request = std::move(request)] {
        IpcChannelHandle channel(packet->response_channel.value_or(std::string()),
                                 packet->uac.value_or(true), false);
        if (IpcCenter::Instance().IsStopped()) return;
        const nlohmann::json answer = handler(request.data);
        channel.Send(ToWireBytes(answer), 0);
      });
}

}  // namespace ipc

IpcQueryResult IpcQuery(ipc::ClientType to, ipc::QueryId query_id, nlohmann::json data,
                        uint64_t timeout_ms, std::optional<bool> uac,
                        std::optional<bool> handle_self_ipc, const base::CancellationToken& cancel) {
  auto packet = std::make_shared<ipc::IpcPacket>(
      to, ipc::kMsgQuery, nlohmann::json(ipc::QueryRequest{query_id, std::move(data)}),
      handle_self_ipc.value_or(false));
  packet->response_channel =
      fmt::format("{}-{}", WideToUtf8(GetExeFileName()), NewGuidText());
  packet->uac = IsProcessElevated();

  IpcCenter& center = IpcCenter::Instance();
  if (center.IsStopped() || cancel.IsCancelled()) return {kIpcQueryStopped, nullptr};

  // The reply channel listens before the question goes out: a receiver only
  // gets messages sent after it connected.
  IpcChannelHandle reply(*packet->response_channel, *packet->uac, true);
  if (!IpcSend(packet, uac)) {
    // A query that overlaps Uninit or its cancel ends as stopped, however
    // far it got.
    return {center.IsStopped() || cancel.IsCancelled() ? kIpcQueryStopped : kIpcQueryNotSent, nullptr};
  }
  // A cancel wakes the receive below at once (declared after `reply`, so it
  // is gone before the channel is).
  const base::CancellationCallback wake(cancel, [&reply] { reply.Disconnect(); });

  // Measured on the steady clock: a change of the wall clock must neither
  // end a query early nor keep it waiting.
  constexpr uint64_t kLongestTimeoutMs = uint64_t{1} << 40;  // decades; keeps the sum in range
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(timeout_ms, kLongestTimeoutMs));
  for (;;) {
    ipc::ShmBuffer message = reply.Receive(ipc::kQueryReceiveSliceMs);
    if (center.IsStopped() || cancel.IsCancelled()) return {kIpcQueryStopped, nullptr};
    if (message.empty() || message.size() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return {kIpcQueryTimeout, nullptr};
      // A reply channel that could not connect returns at once; no answer
      // can reach it, so it only waits out the time.
      if (!reply.connected()) {
        (void)cancel.WaitFor(std::chrono::milliseconds(ipc::kQueryReceiveSliceMs));
      }
      continue;
    }
    try {
      return {kIpcQueryOk, platform::ParseJson(ipc::WireText(
                               reinterpret_cast<const char*>(message.data()), message.size()))};
    } catch (const nlohmann::json::exception&) {
      // Not an answer; a later valid one still counts.
    }
  }
}

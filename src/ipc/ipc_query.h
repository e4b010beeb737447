#pragma once
// Request/reply queries: the asker sends message 9999 with a QueryRequest
// and the name of a one-off reply channel, and waits there for the answer;
// the answering process runs the handler registered for the query id on a
// thread of its own and sends the handler's JSON result back.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/task_runner.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_packet.h"

namespace ipc {

inline constexpr uint64_t kQueryReceiveSliceMs = 1000;

struct QueryRequest {
  int32_t query_id = 0;
  nlohmann::json data;
};
void to_json(nlohmann::json& j, const QueryRequest& r);
// Both keys required; throws the JSON library's error otherwise.
void from_json(const nlohmann::json& j, QueryRequest& r);

struct QueryHandlerEntry {
  int32_t query_id = 0;
  std::function<nlohmann::json(const nlohmann::json&)> handler;
};

// The answering side. Owned by IpcCenter. Thread-safe: the map is read and
// written only under the lock, never held while a handler runs; each answer
// runs on a detached thread that owns a copy of the handler and a share of
// the packet. A malformed request, an unknown query id or a stopped layer
// get no reply (the asker runs into its timeout).
class IpcQueryResponser {
 public:
  // Stores the entry when its query id has none yet; the first one stays.
  void Register(QueryHandlerEntry entry);
  void Respond(std::shared_ptr<IpcPacket> packet);

 private:
  std::mutex lock_;
  std::map<int32_t, QueryHandlerEntry> handlers_;
};

}  // namespace ipc

enum IpcQueryError : int32_t {
  kIpcQueryOk = 0,
  kIpcQueryNotSent = 2,
  kIpcQueryTimeout = 3,
  // The messaging layer stopped (Uninit), or the asker's cancel came.
  kIpcQueryStopped = 4,
};

struct IpcQueryResult {
  int32_t error = kIpcQueryOk;
  nlohmann::json response;  // null unless error is kIpcQueryOk
};

// Asks `query_id` of the client type `to` and waits for the answer for
// `timeout_ms` (checked once per kQueryReceiveSliceMs, so up to about one
// second longer). Blocks the calling thread; any number may run at once.
// Once `cancel` is cancelled (before the question goes out or during the
// wait) the query ends at once with kIpcQueryStopped, as when the layer
// stops; a default token never ends it.
IpcQueryResult IpcQuery(ipc::ClientType to, ipc::QueryId query_id, nlohmann::json data,
                        uint64_t timeout_ms, std::optional<bool> uac = std::nullopt,
                        std::optional<bool> handle_self_ipc = std::nullopt,
                        const base::CancellationToken& cancel = base::CancellationToken());

namespace ipc {

class IpcQuerier {
 public:
  // Runs IpcQuery as a task of base::DetachedTasks(); the future holds the
  // answer converted to R when it arrived, and nothing for every other
  // outcome (including any exception and a cancel). Destroying the future
  // does not wait for the task, which ends on its own by its time-out, the
  // layer's stop or `cancel`: a caller that needs the query over before it
  // goes on waits on the future (wait or get). Throws std::system_error
  // when the task cannot start. Any thread.
  template <typename R, typename Q>
  [[nodiscard]] static std::future<std::optional<R>> Query(
      ClientType to, QueryId query_id, Q request, uint64_t timeout_ms, std::optional<bool> uac = std::nullopt,
      std::optional<bool> handle_self_ipc = std::nullopt,
      const base::CancellationToken& cancel = base::CancellationToken()) {
    return base::PostWithFuture(
        base::DetachedTasks(), "ipc query " + std::to_string(static_cast<int32_t>(query_id)),
        [=, request = std::move(request)]() -> std::optional<R> {
          try {
            nlohmann::json data = request;
            IpcQueryResult result = IpcQuery(to, query_id, std::move(data), timeout_ms, uac, handle_self_ipc, cancel);
            if (result.error != kIpcQueryOk) return std::nullopt;
            return result.response.template get<R>();
          } catch (...) {
            return std::nullopt;
          }
        });
  }
};

}  // namespace ipc

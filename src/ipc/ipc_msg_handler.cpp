/*
 * Decides which received packets this process handles and where they go. Dispatch drops filtered
 * packets and sends those with a reply channel to the query responder. It runs registered handlers
 * on detached threads and keeps the rest in a bounded, aged queue, which Register drains for its
 * id. handlers_ and unclaimed_ are touched only under lock_.
 */
#include "ipc/ipc_msg_handler.h"

#include <unistd.h>

#include <vector>

#include "ipc/ipc_center.h"
#include "ipc/ipc_query.h"
#include "ipc/ipc_workers.h"

namespace ipc {
namespace {

using Filter = std::function<std::optional<std::string>(const IpcPacket&)>;

uint64_t OwnProcessId() { return static_cast<uint64_t>(getpid()); }

const std::vector<Filter>& Filters() {
  // Checked in order and the first reason wins; e.g. an absent to_process_id is dropped, 0 accepts
  // any process, and 1234 accepts only process 1234.
  static const std::vector<Filter> filters = {
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (p.to != IpcCenter::Instance().OwnClientType()) return "Target client not matched.";
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        if (!p.to_process_id || (*p.to_process_id != 0 && *p.to_process_id != OwnProcessId())) {
          return "Target pid not matched.";
        }
        return std::nullopt;
      },
      [](const IpcPacket& p) -> std::optional<std::string> {
        // An absent from_process_id counts as 0, so it is never taken as this process's own.
        if (p.handle_self_ipc.value_or(false)) return std::nullopt;
        if (p.from_process_id.value_or(0) == OwnProcessId()) return "Skip self ipc message.";
        return std::nullopt;
      },
  };
  return filters;
}

}  // namespace

std::optional<std::string> FilterReason(const IpcPacket& packet) {
  for (const auto& filter : Filters()) {
    if (auto reason = filter(packet)) return reason;
  }
  return std::nullopt;
}

bool Filtered(std::shared_ptr<IpcPacket> packet) {
  return packet == nullptr || FilterReason(*packet).has_value();
}

IpcMsgHandler::IpcMsgHandler(std::shared_ptr<IpcQueryResponser> responser)
    : responser_(std::move(responser)) {}

void IpcMsgHandler::Run(const MsgHandlerEntry& entry, std::shared_ptr<IpcPacket> packet) {
  StartDetachedWorker("handler of ipc message " + std::to_string(entry.msg_id),
                      [handler = entry.handler, packet = std::move(packet)] { handler(packet); });
}

void IpcMsgHandler::ForgetOldUnclaimed(std::chrono::steady_clock::time_point now) {
  // Relies on unclaimed_ being oldest first: it stops at the first message still within
  // kUnclaimedMessageKeepMs.
  while (!unclaimed_.empty() && now - unclaimed_.front().received > kUnclaimedMessageKeepMs) {
    unclaimed_.pop_front();
  }
}

bool IpcMsgHandler::Register(MsgHandlerEntry entry) {
  std::lock_guard guard(lock_);
  const auto [it, stored] = handlers_.emplace(entry.msg_id, std::move(entry));
  // A duplicate id returns false and keeps the first entry. An entry with an empty handler is
  // stored but takes no kept messages, and it blocks later registrations for its id.
  if (!stored || !it->second.handler) return stored;
  ForgetOldUnclaimed(std::chrono::steady_clock::now());
  for (auto u = unclaimed_.begin(); u != unclaimed_.end();) {
    if (u->packet->msg_id != it->first) {
      ++u;
      continue;
    }
    Run(it->second, std::move(u->packet));
    u = unclaimed_.erase(u);
  }
  return true;
}

void IpcMsgHandler::Dispatch(std::shared_ptr<IpcPacket> packet) {
  if (Filtered(packet)) return;
  // Any packet carrying a non-empty response_channel is answered as a query, whatever its msg_id.
  if (packet->response_channel && !packet->response_channel->empty()) {
    responser_->Respond(std::move(packet));
    return;
  }
  std::lock_guard guard(lock_);
  auto it = handlers_.find(packet->msg_id);
  if (it != handlers_.end() && it->second.handler) {
    Run(it->second, std::move(packet));
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  ForgetOldUnclaimed(now);
  if (unclaimed_.size() >= kMaxUnclaimedMessages) unclaimed_.pop_front();
  unclaimed_.push_back({std::move(packet), now});
}

}  // namespace ipc

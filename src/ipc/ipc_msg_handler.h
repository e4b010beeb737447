#pragma once
// The handler registry and dispatcher of received packets, and the filters
// every received packet passes first.
//
// Thread-safe: the map is read and written only under the lock, which is
// never held while a handler runs. Each dispatched message runs its handler
// on a detached thread of its own, so a slow handler does not hold up
// reception; that thread owns a copy of the handler and a share of the
// packet and nothing else of the layer, so it may outlive IpcCenter::Uninit.
//
// A process joins the layer (and so gets messages, and its senders are told
// theirs are queued) before the parts that handle them exist: the installer
// registers its control handlers with its window or host, after start-up.
// A message whose id has no handler yet is therefore kept, at most
// kMaxUnclaimedMessages of them (the oldest goes first) and each at most
// kUnclaimedMessageKeepMs, and handed to the first handler registered for
// its id.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/ipc_packet.h"

namespace ipc {

class IpcQueryResponser;

inline constexpr std::size_t kMaxUnclaimedMessages = 256;
inline constexpr std::chrono::milliseconds kUnclaimedMessageKeepMs{60000};

struct MsgHandlerEntry {
  int32_t msg_id = 0;
  std::function<bool(std::shared_ptr<IpcPacket>)> handler;
};

class IpcMsgHandler {
 public:
  explicit IpcMsgHandler(std::shared_ptr<IpcQueryResponser> responser);

  // Stores the entry when its msg_id has none yet; the first one stays.
  // A stored handler at once gets the kept messages of its id, in the order
  // they came, each on a detached thread of its own.
  bool Register(MsgHandlerEntry entry);
  // Drops filtered packets, hands queries to the responder and runs the
  // handler of any other message on a new detached thread; keeps a message
  // that has no handler yet.
  void Dispatch(std::shared_ptr<IpcPacket> packet);

 private:
  struct Unclaimed {
    std::shared_ptr<IpcPacket> packet;
    std::chrono::steady_clock::time_point received;
  };
  // Runs the handler on a detached thread; the caller holds lock_.
  static void Run(const MsgHandlerEntry& entry, std::shared_ptr<IpcPacket> packet);
  // Forgets the kept messages older than kUnclaimedMessageKeepMs; the
  // caller holds lock_.
  void ForgetOldUnclaimed(std::chrono::steady_clock::time_point now);

  std::shared_ptr<IpcQueryResponser> responser_;
  std::mutex lock_;
  std::map<int32_t, MsgHandlerEntry> handlers_;
  std::deque<Unclaimed> unclaimed_;  // oldest first
};

// True when the packet is to be dropped: another target type, another
// target process, or this process's own packet without handle_self_ipc.
bool Filtered(std::shared_ptr<IpcPacket> packet);
// The reason of the first filter that drops the packet.
std::optional<std::string> FilterReason(const IpcPacket& packet);

}  // namespace ipc

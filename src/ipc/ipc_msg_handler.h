#pragma once
// The handler registry and dispatcher of received packets, and the filters
// every received packet passes first.
//
// Thread-safe: the map is read and written only under the lock, which is
// never held while a handler runs. Each dispatched message runs its handler
// on a detached thread of its own, so a slow handler does not hold up
// reception; that thread owns a copy of the handler and a share of the
// packet and nothing else of the layer, so it may outlive IpcCenter::Uninit.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/ipc_packet.h"

namespace ipc {

class IpcQueryResponser;

struct MsgHandlerEntry {
  int32_t msg_id = 0;
  std::function<bool(std::shared_ptr<IpcPacket>)> handler;
};

class IpcMsgHandler {
 public:
  explicit IpcMsgHandler(std::shared_ptr<IpcQueryResponser> responser);

  // Stores the entry when its msg_id has none yet; the first one stays.
  bool Register(MsgHandlerEntry entry);
  // Drops filtered packets, hands queries to the responder and runs the
  // handler of any other message on a new detached thread.
  void Dispatch(std::shared_ptr<IpcPacket> packet);

 private:
  std::shared_ptr<IpcQueryResponser> responser_;
  std::mutex lock_;
  std::map<int32_t, MsgHandlerEntry> handlers_;
};

// True when the packet is to be dropped: another target type, another
// target process, or this process's own packet without handle_self_ipc.
bool Filtered(std::shared_ptr<IpcPacket> packet);
// The reason of the first filter that drops the packet.
std::optional<std::string> FilterReason(const IpcPacket& packet);

}  // namespace ipc

#pragma once
// The process-wide state of the messaging layer: the process's own client
// type, the stopped flag, the inited mutex that tells other processes this
// one has joined, the receiver, the handler registry, the query responder
// and the traffic statistics.
//
// One per process, created on first use and never destroyed, so detached
// handler and reply threads can still read it while the process exits.
// Init and Uninit are serialised by the centre's lock and are meant for the
// thread that starts and stops the program; everything else may run on any
// thread.
#include <atomic>
#include <memory>
#include <mutex>

#include "ipc/ipc_client_type.h"
#include "ipc/ipc_inited_mutex.h"

namespace ipc {
class IpcMsgHandler;
class IpcQueryResponser;
class IpcReceiver;
class IpcQualityMonitor;
}  // namespace ipc

class IpcCenter {
 public:
  static IpcCenter& Instance();

  // Registers the process as `own`: starts the receiver on the channel of
  // that type (in the scope ipc::JoinsGlobalScope names) and creates the
  // inited mutex there, owned. Calls after a successful one change nothing.
  void Init(ipc::ClientType own);
  // Stops the receiver, releases the inited mutex, lets handler and reply
  // threads finish and the receivers of the large messages this process sent
  // take them (each wait bounded), and saves the traffic statistics. Does
  // nothing when the layer was not started.
  void Uninit();
  // Tests: once the layer is stopped and its handler and reply threads have
  // ended (waited for at most as long as Uninit waits), puts a new handler
  // registry, query responder and statistics in place of the old ones and
  // forgets the own client type, as a new process has them. False, and
  // nothing changed, while the layer runs or one of those threads does.
  [[nodiscard]] bool ResetForTesting();

  ipc::ClientType OwnClientType() const {
    return static_cast<ipc::ClientType>(own_client_type_.load());
  }
  bool IsStopped() const { return stopped_.load(); }

  const std::shared_ptr<ipc::IpcMsgHandler>& MsgHandler() const { return msg_handler_; }
  const std::shared_ptr<ipc::IpcQueryResponser>& QueryResponser() const {
    return query_responser_;
  }
  const std::shared_ptr<ipc::IpcQualityMonitor>& QualityMonitor() const {
    return quality_monitor_;
  }

 private:
  IpcCenter();
  // Stops and destroys the receiver; the stopped flag is set first so that
  // its loop ends.
  void StopReceiver();

  std::atomic<int32_t> own_client_type_{0};
  std::atomic<bool> stopped_{true};
  ipc::IpcInitedMutex inited_mutex_;
  std::mutex lock_;
  std::shared_ptr<ipc::IpcQueryResponser> query_responser_;
  std::shared_ptr<ipc::IpcMsgHandler> msg_handler_;
  std::unique_ptr<ipc::IpcReceiver> receiver_;
  std::shared_ptr<ipc::IpcQualityMonitor> quality_monitor_;
};

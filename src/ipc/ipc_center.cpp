#include "ipc/ipc_center.h"

#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_query.h"
#include "ipc/ipc_receiver.h"
#include "ipc/ipc_send.h"
#include "ipc/ipc_statistics.h"
#include "ipc/ipc_workers.h"
#include "ipc/shm_chunk_storage.h"

namespace {

// How long Uninit lets handler and reply threads finish before it saves
// the statistics and returns; they hold what they use, so a late one is
// still safe.
constexpr uint64_t kWorkerDrainTimeoutMs = 2000;
// How long Uninit waits for the receivers of the large messages this
// process sent to take them: their chunk storage would otherwise go with the
// process. Receivers read in milliseconds; only one that is stopped or gone
// keeps the process this long.
constexpr uint64_t kSentChunksHandOverTimeoutMs = 5000;

}  // namespace

IpcCenter& IpcCenter::Instance() {
  // Never destroyed: detached handler threads may read it during exit.
  static IpcCenter* center = new IpcCenter();
  return *center;
}

IpcCenter::IpcCenter()
    : query_responser_(std::make_shared<ipc::IpcQueryResponser>()),
      msg_handler_(std::make_shared<ipc::IpcMsgHandler>(query_responser_)),
      quality_monitor_(std::make_shared<ipc::IpcQualityMonitor>()) {}

void IpcCenter::StopReceiver() {
  if (!receiver_) return;
  stopped_ = true;
  receiver_->Stop();
  receiver_.reset();
}

void IpcCenter::Init(ipc::ClientType own) {
  std::lock_guard guard(lock_);
  if (inited_mutex_.held()) return;
  // A receiver left by an Init whose mutex could not be created is stopped
  // before it is replaced; otherwise its loop would never end.
  StopReceiver();
  own_client_type_ = static_cast<int32_t>(own);
  stopped_ = false;
  receiver_ = std::make_unique<ipc::IpcReceiver>();
  receiver_->Start();
  // Named objects of the environment are owner-only rather than open to
  // everyone; processes running for the same user still see it. It is
  // held, and so marks this process as present, until Uninit or exit. In
  // the scope the receiver listens in.
  inited_mutex_.Create(IpcInitedMutexName(own, ipc::JoinsGlobalScope(own)));
}

void IpcCenter::Uninit() {
  std::lock_guard guard(lock_);
  // The receiver alone marks a started layer when the mutex could not be
  // created; it must still be stopped so the process can end.
  if (!inited_mutex_.held() && !receiver_) return;
  stopped_ = true;
  StopReceiver();
  inited_mutex_.Close();
  ipc::WaitForWorkers(kWorkerDrainTimeoutMs);
  (void)ipc::WaitUntilSentChunksTaken(kSentChunksHandOverTimeoutMs);
  quality_monitor_->SaveSendStats();
  quality_monitor_->SaveRecvStats();
}

bool IpcCenter::ResetForTesting() {
  std::lock_guard guard(lock_);
  if (inited_mutex_.held() || receiver_) return false;
  if (!ipc::WaitForWorkers(kWorkerDrainTimeoutMs)) return false;
  query_responser_ = std::make_shared<ipc::IpcQueryResponser>();
  msg_handler_ = std::make_shared<ipc::IpcMsgHandler>(query_responser_);
  quality_monitor_ = std::make_shared<ipc::IpcQualityMonitor>();
  own_client_type_ = 0;
  return true;
}

/*
 * Runs this process's receive loop on a one-thread task runner. Start opens the channel named
 * after the process's own client type and posts ReceiveLoop. The loop receives with a timeout of
 * one slice, parses each message into an IpcPacket, records the send-to-receipt time with the
 * quality monitor and hands the packet to the message handler. Stop sets stop_requested_ under
 * stop_lock_ and notifies stop_signal_, so a loop paused in PauseUnlessStopping returns at once.
 * The destructor joins the loop before it closes the channel that the loop reads.
 */
#include "ipc/ipc_receiver.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "ipc/ipc_center.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_send.h"
#include "ipc/ipc_statistics.h"
#include "platform/json_input.h"

namespace ipc {
namespace {
// Atomic because the test setter may run on any thread while Start reads the value.
std::atomic<uint64_t> g_receive_slice_ms{kReceiveSliceMs};
}  // namespace

void SetReceiveSliceForTesting(uint64_t ms) { g_receive_slice_ms.store(ms == 0 ? kReceiveSliceMs : ms); }

IpcReceiver::~IpcReceiver() {
  // Joined first because the loop reads channel_ until it ends.
  loop_.Join();
  if (channel_) channel_->Close();
}

void IpcReceiver::Start() {
  const ClientType own = IpcCenter::Instance().OwnClientType();
  const std::string name = ClientTypeName(own);
  if (name == kUnknownClientName) return;
  auto handle = std::make_unique<IpcChannelHandle>(name, JoinsGlobalScope(own), true);
  if (channel_) channel_->Close();
  channel_ = std::move(handle);
  {
    std::lock_guard guard(stop_lock_);
    stop_requested_ = false;
  }
  // Copied once per Start, so a later SetReceiveSliceForTesting affects only loops started after
  // it.
  slice_ms_ = g_receive_slice_ms.load();
  // started_ stays false when Post refuses the task, and Stop then does nothing.
  started_ = loop_.Post("ipc receiver", [this](const base::CancellationToken&) { ReceiveLoop(); });
}

void IpcReceiver::Stop() {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard guard(stop_lock_);
    stop_requested_ = true;
  }
  stop_signal_.notify_all();
  if (channel_ && channel_->HasChannel()) channel_->Disconnect();
  // For any other client type, Stop returns with the loop still running when it is busy after
  // kReceiverStopWaitMs (4000 ms).
  if (loop_.WaitIdle(std::chrono::milliseconds(kReceiverStopWaitMs))) return;
  const ClientType own = IpcCenter::Instance().OwnClientType();
  if (own == ClientType::kPelrinAssistant || own == ClientType::kPelrinLauncher) {
    std::_Exit(0);  // these must not hang at exit; they end at once
  }
}

void IpcReceiver::PauseUnlessStopping() {
  std::unique_lock guard(stop_lock_);
  stop_signal_.wait_for(guard, std::chrono::milliseconds(slice_ms_),
                        [this] { return stop_requested_; });
}

void IpcReceiver::ReceiveLoop() {
  IpcCenter& center = IpcCenter::Instance();
  for (;;) {
    ShmBuffer message = channel_->Receive(slice_ms_);
    if (center.IsStopped()) return;
    // When the channel is connected, Receive has already waited up to slice_ms_. Only an
    // unconnected channel, which returns at once, needs the pause so the loop does not spin.
    if (message.empty() || message.size() == 0) {
      // A channel that is not connected as a receiver returns at once.
      if (!channel_->connected()) PauseUnlessStopping();
      continue;
    }
    try {
      const std::string_view text =
          WireText(reinterpret_cast<const char*>(message.data()), message.size());
      auto packet = std::make_shared<IpcPacket>(platform::ParseJson(text).get<IpcPacket>());
      // A packet without a send time counts a cost of 0. Otherwise the cost is receipt time minus
      // the sender's stamp, in microseconds.
      const int64_t cost_us =
          packet->send_time_us
              ? static_cast<int64_t>(NowMicros() - *packet->send_time_us)
              : 0;
      center.QualityMonitor()->CountReceipt({packet->from, packet->to, packet->msg_id}, cost_us);
      center.MsgHandler()->Dispatch(std::move(packet));
    } catch (const std::exception&) {
      // A message that is not a packet is dropped without a trace.
    }
  }
}

}  // namespace ipc

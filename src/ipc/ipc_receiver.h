#pragma once
// The receiver of the process's own channel: a loop on a task runner's thread
// that takes each message, reads it as a packet, counts it and hands it to
// the dispatcher.
//
// Owned by IpcCenter. Start and Stop run on the thread that starts and stops
// the layer. The loop ends when it sees the centre's stopped flag, at the
// latest one receive slice (kReceiveSliceMs) after the flag is set, at once
// when Stop wakes it. Destruction waits for the loop to end.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/task_runner.h"
#include "ipc/ipc_channel_handle.h"

namespace ipc {

inline constexpr uint64_t kReceiveSliceMs = 2000;
inline constexpr uint64_t kReceiverStopWaitMs = 4000;

// Tests only: the receive slice of the loops started from now on (ms; 0
// puts kReceiveSliceMs back). A long one makes a stop that the loop sleeps
// through stand out from a slow machine. Any thread.
void SetReceiveSliceForTesting(uint64_t ms);

class IpcReceiver {
 public:
  IpcReceiver() = default;
  ~IpcReceiver();
  IpcReceiver(const IpcReceiver&) = delete;
  IpcReceiver& operator=(const IpcReceiver&) = delete;

  // Opens and connects the own channel and starts the loop; does nothing for
  // a type without a channel name.
  void Start();
  // Wakes the loop and waits for it, at most kReceiverStopWaitMs. The
  // assistant and the launcher end their process when it does not end.
  void Stop();

 private:
  void ReceiveLoop();
  // Pauses a loop whose channel is not connected, until Stop or one slice.
  void PauseUnlessStopping();

  std::unique_ptr<IpcChannelHandle> channel_;
  bool started_ = false;      // Start ran the loop since the last Stop
  uint64_t slice_ms_ = kReceiveSliceMs;  // set by Start, read by the loop
  base::TaskRunner loop_{1};  // the receive loop
  std::mutex stop_lock_;
  std::condition_variable stop_signal_;
  bool stop_requested_ = false;
};

}  // namespace ipc

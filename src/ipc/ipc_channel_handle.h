#pragma once
// Owner of one shared-memory channel object: the receiver's own channel, a
// short-lived sending channel, or a query's reply channel. The channel is
// closed when the handle is closed or destroyed.
//
// Threading: one thread uses the handle, except that Disconnect may be
// called from another thread to wake a Receive waiting on it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/shm_channel.h"

class IpcChannelHandle {
 public:
  IpcChannelHandle() = default;
  // Opens the channel `name` in the scope and connects it as a receiver or
  // a sender; connected() tells the result.
  IpcChannelHandle(const std::string& name, bool global, bool receiver);
  ~IpcChannelHandle();
  IpcChannelHandle(const IpcChannelHandle&) = delete;
  IpcChannelHandle& operator=(const IpcChannelHandle&) = delete;

  bool HasChannel() const { return channel_ != nullptr; }
  bool global() const { return global_; }
  bool connected() const { return connected_.load(); }

  // Queues `bytes` for the channel's receivers; false without a channel.
  bool Send(const std::string& bytes, uint64_t timeout_ms);
  // One whole message; empty on time-out, disconnect or failure.
  ipc::ShmBuffer Receive(uint64_t timeout_ms);
  // Leaves the channel and wakes a Receive waiting on another thread.
  void Disconnect();
  void Close();

 private:
  std::unique_ptr<ipc::ShmChannel> channel_;
  bool global_ = false;
  std::atomic<bool> connected_{false};
};

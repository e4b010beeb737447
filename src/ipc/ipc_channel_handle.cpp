/*
 * Owns one ShmChannel: the constructor opens and connects it, Send and Receive forward to it while
 * it exists, and Close, also run by the destructor, ends it.
 */
#include "ipc/ipc_channel_handle.h"

IpcChannelHandle::IpcChannelHandle(const std::string& name, bool global, bool receiver)
    : global_(global) {
  channel_ = ipc::ShmChannel::Open(name, global);
  // False when Open fails or when Connect does; an opened but unconnected channel still serves
  // Send and Receive.
  connected_ = channel_ != nullptr && channel_->Connect(receiver);
}

IpcChannelHandle::~IpcChannelHandle() { Close(); }

bool IpcChannelHandle::Send(const std::string& bytes, uint64_t timeout_ms) {
  if (!channel_) return false;
  return channel_->Send(bytes.data(), bytes.size(), timeout_ms);
}

ipc::ShmBuffer IpcChannelHandle::Receive(uint64_t timeout_ms) {
  if (!channel_) return ipc::ShmBuffer();
  return channel_->Receive(timeout_ms);
}

void IpcChannelHandle::Disconnect() {
  if (channel_) channel_->Disconnect();
  connected_ = false;
}

void IpcChannelHandle::Close() {
  if (channel_) {
    channel_->Close();
    channel_.reset();
  }
  connected_ = false;
}

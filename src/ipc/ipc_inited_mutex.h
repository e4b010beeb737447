#pragma once
// The inited mutex a process holds while it takes part in the messaging
// layer, so that IsIpcClientInited of other processes sees it. Not
// thread-safe; owned by IpcCenter.
#include <memory>
#include <string>

namespace ipc {

class IpcInitedMutex {
 public:
  IpcInitedMutex();
  ~IpcInitedMutex();
  IpcInitedMutex(const IpcInitedMutex&) = delete;
  IpcInitedMutex& operator=(const IpcInitedMutex&) = delete;

  // Creates (or opens) the mutex `name` and holds it; false on failure.
  bool Create(const std::string& name);
  // Lets go of it; the name disappears with the last holder.
  void Close();
  bool held() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace ipc

/*
 * Keeps the process's inited mutex in a handle behind a pimpl struct. Create makes or opens the
 * named mutex with null-DACL security attributes, held tells whether a handle is kept, and Close
 * drops it.
 */
#include "ipc/ipc_inited_mutex.h"

#include "base/privilege.h"
#include "platform/named_mutex.h"

namespace ipc {

struct IpcInitedMutex::Handle {
  platform::NamedMutexHandle mutex;
};

IpcInitedMutex::IpcInitedMutex() : handle_(std::make_unique<Handle>()) {}
IpcInitedMutex::~IpcInitedMutex() = default;

bool IpcInitedMutex::Create(const std::string& name) {
  bool existed = false;
  platform::WinError error = platform::ERROR_SUCCESS;
  handle_->mutex =
      platform::CreateNamedMutex(name, NullDaclSecurityAttributes(), &existed, &error);
  return held();
}

void IpcInitedMutex::Close() { handle_->mutex.Close(); }

bool IpcInitedMutex::held() const { return static_cast<bool>(handle_->mutex); }

}  // namespace ipc

/*
 * Answers the service-manager calls for kernel-driver services as a host with no such drivers
 * would. The manager handle is a heap ScHandleObject holding the requested access. Service opens,
 * creations and starts, and driver device opens, fail with fixed Windows codes once handles and
 * arguments are checked. Only OpenSCManager allocates, so CloseServiceHandle deletes what it made,
 * and output handles are cleared first so callers never keep a stale value.
 */
#include "platform/kernel_services.h"

#include <unistd.h>

namespace platform {

// The manager handle; services never get one, as none exists.
struct ScHandleObject {
  uint32_t access = 0;
};

namespace {
// The only manager right a process that is not root gets; any other bit, as in
// SC_MANAGER_ALL_ACCESS, makes OpenSCManager refuse.
constexpr uint32_t kScManagerConnect = 0x1;
}

WinError OpenSCManager(uint32_t access, SC_HANDLE* manager) {
  if (manager == nullptr) return ERROR_INVALID_PARAMETER;
  *manager = nullptr;
  if ((access & ~kScManagerConnect) != 0 && geteuid() != 0) return ERROR_ACCESS_DENIED;
  *manager = new ScHandleObject{access};
  return ERROR_SUCCESS;
}

WinError CreateService(SC_HANDLE manager, WStringView name, WStringView, uint32_t, uint32_t, uint32_t, uint32_t,
                       WStringView image_path, SC_HANDLE* service) {
  if (service != nullptr) *service = nullptr;
  if (manager == nullptr || service == nullptr) return ERROR_INVALID_HANDLE;
  if (name.empty() || image_path.empty()) return ERROR_INVALID_PARAMETER;
  // Neither drivers nor Windows services run here.
  return ERROR_NOT_SUPPORTED;
}

WinError OpenService(SC_HANDLE manager, WStringView, uint32_t, SC_HANDLE* service) {
  if (service != nullptr) *service = nullptr;
  if (manager == nullptr || service == nullptr) return ERROR_INVALID_HANDLE;
  return ERROR_SERVICE_DOES_NOT_EXIST;
}

WinError StartService(SC_HANDLE service) {
  return service == nullptr ? ERROR_INVALID_HANDLE : ERROR_SERVICE_DOES_NOT_EXIST;
}

WinError CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  delete handle;
  return ERROR_SUCCESS;
}

WinError OpenDriverDevice(WStringView, std::unique_ptr<DriverDevice>* device) {
  if (device != nullptr) device->reset();
  return ERROR_FILE_NOT_FOUND;
}

WinError DeviceIoControl(DriverDevice* device, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (device == nullptr) return ERROR_INVALID_HANDLE;
  return ERROR_INVALID_FUNCTION;
}

}  // namespace platform

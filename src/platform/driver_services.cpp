/*
 * Stands in for the Windows kernel-driver calls on a host that loads no drivers: every call fails
 * and leaves its reason for GetLastError. CreateServiceW checks the manager, then the name and
 * binary path, before refusing as unsupported, so a fault in the caller's own arguments still
 * reads as that fault.
 */
#include "platform/driver_services.h"

#include "platform/last_error.h"

namespace platform {

SC_HANDLE CreateServiceW(SC_HANDLE manager, const WChar* service_name, const WChar*, std::uint32_t, std::uint32_t,
                         std::uint32_t, std::uint32_t, const WChar* binary_path, const WChar*, std::uint32_t*,
                         const WChar*, const WChar*, const WChar*) {
  if (manager == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
  } else if (service_name == nullptr || *service_name == 0 || binary_path == nullptr || *binary_path == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else {
    SetLastError(ERROR_NOT_SUPPORTED);
  }
  return nullptr;
}

bool StartServiceW(SC_HANDLE, std::uint32_t, const WChar**) {
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

std::unique_ptr<DriverDevice> OpenDriverDevice(const WChar*) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

bool DeviceIoControl(DriverDevice* device, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                     std::uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  // A null device reads as a bad handle; any other device answers every control code as unknown.
  SetLastError(device == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_FUNCTION);
  return false;
}

}  // namespace platform

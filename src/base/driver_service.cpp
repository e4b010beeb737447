/*
 * Opens the service manager and the "GET_VT" service, asks the service to stop, deletes it and
 * closes both handles.
 */
#include "base/driver_service.h"

#include "platform/services.h"

using namespace platform;

bool RemoveGetVtDriverService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, u"GET_VT", SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    CloseServiceHandle(manager);
    return false;
  }
  SERVICE_STATUS status{};
  // The stop and delete outcomes are not checked; only the two opens decide the result.
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return true;
}

/*
 * Gives a service control manager with no services: only the local machine's manager opens, as a
 * heap object that CloseServiceHandle deletes, and every service lookup fails.
 */
#include "platform/services.h"

#include "platform/win_error.h"

namespace platform {

struct ServiceObject {
  bool manager;
};

SC_HANDLE OpenSCManagerW(const WChar* machine, const WChar*, std::uint32_t) {
  if (machine != nullptr && *machine != u'\0') return nullptr;  // only the local machine
  return new ServiceObject{true};
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const WChar*, std::uint32_t, std::uint32_t* error) {
  // A null manager reports a bad handle, and any other manager an unknown service.
  if (error) *error = manager == nullptr ? ERROR_INVALID_HANDLE : ERROR_SERVICE_DOES_NOT_EXIST;
  return nullptr;
}

bool ControlService(SC_HANDLE service, std::uint32_t, SERVICE_STATUS*) {
  // Manager handles are refused by both stop and delete.
  return service != nullptr && !service->manager;
}

bool DeleteService(SC_HANDLE service) { return service != nullptr && !service->manager; }

bool CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr) return false;
  delete handle;
  return true;
}

}  // namespace platform

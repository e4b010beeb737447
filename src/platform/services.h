#pragma once
// The service control manager of the environment. There are no Windows
// services here: the manager opens, and every service is unknown.
#include <cstdint>

#include "platform/wide.h"

namespace platform {

struct ServiceObject;
using SC_HANDLE = ServiceObject*;

inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 0x00000001;

struct SERVICE_STATUS {
  std::uint32_t dwServiceType;
  std::uint32_t dwCurrentState;
  std::uint32_t dwControlsAccepted;
  std::uint32_t dwWin32ExitCode;
  std::uint32_t dwServiceSpecificExitCode;
  std::uint32_t dwCheckPoint;
  std::uint32_t dwWaitHint;
};

SC_HANDLE OpenSCManagerW(const WChar* machine, const WChar* database, std::uint32_t access);
// Null, with ERROR_SERVICE_DOES_NOT_EXIST in `*error` (may be null).
SC_HANDLE OpenServiceW(SC_HANDLE manager, const WChar* service_name, std::uint32_t access,
                       std::uint32_t* error = nullptr);
bool ControlService(SC_HANDLE service, std::uint32_t control, SERVICE_STATUS* status);
bool DeleteService(SC_HANDLE service);
bool CloseServiceHandle(SC_HANDLE handle);

}  // namespace platform

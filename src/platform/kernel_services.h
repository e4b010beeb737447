#pragma once
// The service control manager of the environment, for kernel-driver
// services, and the devices such drivers create. The environment runs on the
// host's kernel and loads no Windows drivers: the manager opens (with full
// access only for an elevated process), but no driver service exists or can
// be created, and no driver device can be opened. Callers therefore take
// their "driver not available" paths, with the codes Windows gives for them.
//
// Handles are owned by the caller and closed with CloseServiceHandle.
// Stateless; any thread may call.
#include <cstdint>
#include <memory>

#include "platform/wide.h"
#include "platform/win_error.h"

namespace platform {

inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr WinError ERROR_IO_PENDING = 997;
inline constexpr WinError ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr WinError ERROR_SERVICE_EXISTS = 1073;

struct ScHandleObject;
using SC_HANDLE = ScHandleObject*;

// OpenSCManagerW of the local machine. ERROR_ACCESS_DENIED when a process
// that is not elevated asks for more than connecting.
WinError OpenSCManager(uint32_t access, SC_HANDLE* manager);

// CreateServiceW. Kernel-driver services cannot be created here:
// ERROR_NOT_SUPPORTED; other arguments as Windows checks them.
WinError CreateService(SC_HANDLE manager, WStringView name, WStringView display_name, uint32_t access,
                       uint32_t service_type, uint32_t start_type, uint32_t error_control,
                       WStringView image_path, SC_HANDLE* service);

// OpenServiceW: ERROR_SERVICE_DOES_NOT_EXIST, since none exists.
WinError OpenService(SC_HANDLE manager, WStringView name, uint32_t access, SC_HANDLE* service);

// StartServiceW without arguments.
WinError StartService(SC_HANDLE service);

WinError CloseServiceHandle(SC_HANDLE handle);

// CreateFileW of a driver device ("\\.\Name"): ERROR_FILE_NOT_FOUND, as for
// a device whose driver is not loaded.
struct DriverDevice {};
WinError OpenDriverDevice(WStringView device_path, std::unique_ptr<DriverDevice>* device);

// DeviceIoControl on an open driver device; never reached here, as no device
// opens, and answers ERROR_INVALID_HANDLE.
WinError DeviceIoControl(DriverDevice* device, uint32_t control_code, const void* in, uint32_t in_bytes,
                         void* out, uint32_t out_bytes, uint32_t* returned);

}  // namespace platform

#pragma once
// Kernel-driver services and the devices their drivers create, beside the
// service control manager of services.h. The environment runs on the host's
// kernel and loads no Windows drivers: a driver service cannot be created
// (ERROR_NOT_SUPPORTED), a service cannot be started (there is none), and no
// driver device opens (ERROR_FILE_NOT_FOUND, as for a driver that is not
// loaded). Errors are left for GetLastError. Stateless; any thread may call.
#include <cstdint>
#include <memory>

#include "platform/services.h"
#include "platform/wide.h"
#include "platform/win_error.h"

namespace platform {

inline constexpr std::uint32_t SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr WinError ERROR_IO_PENDING = 997;
inline constexpr WinError ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr WinError ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr WinError ERROR_SERVICE_EXISTS = 1073;

// CreateServiceW: null with ERROR_NOT_SUPPORTED for a valid request,
// ERROR_INVALID_HANDLE without a manager, ERROR_INVALID_PARAMETER without a
// name or binary path.
SC_HANDLE CreateServiceW(SC_HANDLE manager, const WChar* service_name, const WChar* display_name,
                         std::uint32_t access, std::uint32_t service_type, std::uint32_t start_type,
                         std::uint32_t error_control, const WChar* binary_path, const WChar* load_order_group,
                         std::uint32_t* tag_id, const WChar* dependencies, const WChar* account,
                         const WChar* password);

// StartServiceW: false; ERROR_INVALID_HANDLE, since no service handle exists.
bool StartServiceW(SC_HANDLE service, std::uint32_t argc, const WChar** argv);

// An open driver device; none ever opens here.
struct DriverDevice {};

// CreateFileW of a driver's device ("\\.\Name") for reading and writing:
// null with ERROR_FILE_NOT_FOUND.
std::unique_ptr<DriverDevice> OpenDriverDevice(const WChar* device_path);

// DeviceIoControl on an open driver device; false with ERROR_INVALID_HANDLE
// without one. `*returned` (may be null) is set to 0.
bool DeviceIoControl(DriverDevice* device, std::uint32_t control_code, const void* in, std::uint32_t in_bytes,
                     void* out, std::uint32_t out_bytes, std::uint32_t* returned);

}  // namespace platform

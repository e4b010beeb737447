#pragma once
// Whether hardware virtualisation is switched on, asked of the product's
// kernel driver on systems that cannot tell it themselves. The probe installs
// the driver as the temporary kernel service "GET_VT", sends its device one
// request, stores the answer as the REG_QWORD "VtState" under the product's
// key in HKEY_LOCAL_MACHINE and removes the service again.
//
// The probe runs at most once per process per cache; every later call gets
// the kept state. The cache's mutex is held across the whole probe, so
// concurrent callers wait for the first one and then read its answer.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/driver_services.h"
#include "platform/wide.h"

namespace sysinfo {

// -2 not probed yet; -1 the probe failed (service, device or an unknown
// answer); 0 virtualisation off; 1 on.
struct VtProbeCache {
  std::mutex mutex;
  int32_t state = -2;
};

// The system calls the probe makes. The default implementation asks the
// environment (which loads no drivers, so the probe answers -1 there); tests
// stand in for a driver. Used only under the cache's mutex.
class VtDriverSystem {
 public:
  virtual ~VtDriverSystem() = default;
  virtual bool EnablePrivilege(bool enable, WStringView privilege);
  virtual bool RemoveGetVtDriverService();
  // Folder of the product's program, which holds the driver file.
  virtual WString ProductProgramFolder();
  virtual platform::WinError OpenSCManager(uint32_t access, platform::SC_HANDLE* manager);
  virtual platform::WinError CreateService(platform::SC_HANDLE manager, WStringView name, WStringView display_name,
                                           uint32_t access, uint32_t service_type, uint32_t start_type,
                                           uint32_t error_control, WStringView image_path,
                                           platform::SC_HANDLE* service);
  virtual platform::WinError OpenService(platform::SC_HANDLE manager, WStringView name, uint32_t access,
                                         platform::SC_HANDLE* service);
  virtual platform::WinError StartService(platform::SC_HANDLE service);
  virtual platform::WinError CloseServiceHandle(platform::SC_HANDLE handle);
  // Opens the driver's device for reading and writing; false when it cannot.
  virtual bool OpenDevice(WStringView device_path);
  // One synchronous request on the open device; the result is not looked at.
  virtual void DeviceIoControl(uint32_t control_code, const void* in, uint32_t in_bytes, void* out,
                               uint32_t out_bytes);
  virtual void CloseDevice();

 private:
  std::unique_ptr<platform::DriverDevice> device_;
};

// The environment's own calls.
VtDriverSystem& HostVtDriverSystem();

// Enables a privilege of the process for its lifetime and disables it again
// at the end, but only when enabling succeeded.
class ScopedPrivilege {
 public:
  ScopedPrivilege(VtDriverSystem& system, WStringView privilege);
  ~ScopedPrivilege();
  ScopedPrivilege(const ScopedPrivilege&) = delete;
  ScopedPrivilege& operator=(const ScopedPrivilege&) = delete;
  bool enabled() const { return enabled_; }

 private:
  VtDriverSystem& system_;
  WString privilege_;
  bool enabled_ = false;
};

// Driver answers and the request the probe sends.
constexpr uint32_t kVtDriverControlCode = 0x222000;
constexpr uint32_t kVtDriverRequestWord = 0x56540001;  // shared with the driver
constexpr uint32_t kVtDriverAnswerOn = 8192;
constexpr uint32_t kVtDriverAnswerOff = 4096;

// The state (-1, 0 or 1) of the first probe on this cache.
int QueryVtStateByDriver(VtProbeCache& cache);
int QueryVtStateByDriver(VtProbeCache& cache, VtDriverSystem& system);

}  // namespace sysinfo

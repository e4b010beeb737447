#pragma once
// Windows-only facts of the machine, taken from the platform profile
// ($PELRIN_PLATFORM_PROFILE, a JSON file; defaults describe a Windows 11
// machine without Hyper-V facts of its own).
//
// Interim: this reads the profile itself until the platform layer offers a
// profile reader; the probes will then ask that one instead. Reads the file
// on every call; any thread may call.
#include <cstdint>
#include <optional>

namespace sysinfo {

// What RtlGetNtVersionNumbers reports: major, minor, build.
struct WindowsRelease {
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 22631;
};
WindowsRelease GetWindowsRelease();

// Hyper-V facts the profile states: "hyperv_state" (the hypervisor runs with
// the features the product needs) and "hyperv_guest" (the machine is a
// Hyper-V guest). Nothing when the profile leaves them out.
std::optional<int32_t> GetProfileHyperVState();
std::optional<int32_t> GetProfileHyperVGuest();

}  // namespace sysinfo

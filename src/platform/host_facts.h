#pragma once
// Facts about the machine that Linux knows, read from /proc, /sys and /dev
// below the host root (host_root.h), in the shape of the Windows calls that
// ask for them. Every function reads afresh; none keeps state, so any thread
// may call them.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// GetPhysicallyInstalledSystemMemory: installed memory in KiB, the sum of the
// memory blocks under /sys/devices/system/memory. Nothing when the kernel
// does not list them.
std::optional<uint64_t> GetPhysicallyInstalledMemoryKiB();

// GlobalMemoryStatusEx's total physical bytes: MemTotal of /proc/meminfo.
std::optional<uint64_t> GetTotalPhysicalMemoryBytes();
// GlobalMemoryStatusEx's available physical bytes: MemAvailable of
// /proc/meminfo.
std::optional<uint64_t> GetAvailablePhysicalMemoryBytes();

// GetLogicalProcessorInformation's RelationProcessorCore entries: one per
// physical core, hyper-threads of one core counted once (CPUs that share a
// thread_siblings_list under /sys/devices/system/cpu/cpuN/topology). Nothing
// when no CPU topology can be read.
std::optional<uint32_t> GetProcessorCoreCount();

// Processor-architecture codes of the Windows SYSTEM_INFO structure.
constexpr uint16_t kProcessorArchitectureIntel = 0;
constexpr uint16_t kProcessorArchitectureArm = 5;
constexpr uint16_t kProcessorArchitectureIa64 = 6;
constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint16_t kProcessorArchitectureArm64 = 12;
constexpr uint16_t kProcessorArchitectureUnknown = 0xFFFF;

// GetNativeSystemInfo's processor architecture, from uname's machine name;
// the platform profile's "processor_architecture" (one of the codes above)
// replaces it.
uint16_t GetNativeProcessorArchitectureCode();
// The host's machine name as uname gives it ("x86_64", "aarch64").
std::string GetHostMachineName();

// The main board as /sys/class/dmi/id tells it (board_vendor, board_name);
// empty texts where a file is missing.
struct BoardInfo {
  std::string vendor;
  std::string product;
};
BoardInfo GetBoardInfo();
// The system's maker as the firmware names it (the BIOS "SystemManufacturer"
// of Windows): /sys/class/dmi/id/sys_vendor; empty when missing.
std::string GetSystemManufacturer();

// Virtualisation as the host sees it: the "vmx" / "svm" flags of
// /proc/cpuinfo (the kernel drops them when the firmware switched the
// extension off) and whether /dev/kvm exists.
struct VirtualizationFacts {
  bool vmx_flag = false;
  bool svm_flag = false;
  bool hypervisor_flag = false;
  bool kvm_device = false;
};
VirtualizationFacts GetVirtualizationFacts();

// IsProcessorFeaturePresent for the features the program asks about;
// PF_VIRT_FIRMWARE_ENABLED holds when the host lists vmx or svm, or offers
// /dev/kvm. Unknown features are absent.
constexpr uint32_t PF_VIRT_FIRMWARE_ENABLED = 21;
bool IsProcessorFeaturePresent(uint32_t feature);

}  // namespace platform

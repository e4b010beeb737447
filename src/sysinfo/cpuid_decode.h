#pragma once
// What the machine probes read out of CPUID registers. The answers depend
// only on the registers a CPUID source gives, so they can be checked against
// made-up processors.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/cpuid.h"

namespace sysinfo {

// A CPUID source: leaf -> registers (sub-leaf 0).
using CpuidSource = std::function<platform::CpuidRegs(uint32_t leaf)>;

// The processor's own CPUID.
CpuidSource HostCpuid();

enum CpuVendor : int32_t {
  Unknown = 0,
  Intel = 1,
  AMD = 2,
  Other = 3,
  Qualcomm = 4,
};

// Display name of a `CpuVendor` value; "Unknown" outside 0 to 4.
const char* CpuVendorName(int32_t vendor);

// Leaves 0x80000002..4 laid out as 48 bytes, up to the first zero byte.
std::string DecodeCpuBrand(const CpuidSource& cpuid);
// Leaf 0: Unknown for a maximum leaf of 0 or less, Intel / AMD by the vendor
// text, Other for anything else.
int32_t DecodeCpuVendor(const CpuidSource& cpuid);
// 1 / 0 from VMX (Intel) or SVM (AMD); -1 for any other vendor text.
int32_t DecodeCpuVtSupport(const CpuidSource& cpuid);
// 1 when a Microsoft hypervisor with the needed feature runs, else 0.
int32_t DecodeHyperVState(const CpuidSource& cpuid);

}  // namespace sysinfo

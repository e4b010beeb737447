/*
 * Turns CPUID registers into the brand text, a vendor code, virtualization support and hypervisor
 * state. Each decoder asks a CpuidSource for every leaf it needs, so it can run against the host
 * (HostCpuid) or a made-up processor.
 */
#include "sysinfo/cpuid_decode.h"

#include <cstring>

namespace sysinfo {
namespace {

// Four register bytes as text, in memory order.
bool RegIs(uint32_t reg, const char (&text)[5]) {
  // The four characters are copied into a word so that the comparison follows the byte order the
  // register has in memory; the terminating zero is left out.
  uint32_t want = 0;
  std::memcpy(&want, text, 4);
  return reg == want;
}

bool IsGenuineIntel(const platform::CpuidRegs& r) {
  // Leaf 0 spells the vendor text across EBX, EDX, ECX in that order, not EBX, ECX, EDX.
  return RegIs(r.ebx, "Genu") && RegIs(r.edx, "ineI") && RegIs(r.ecx, "ntel");
}

bool IsAuthenticAmd(const platform::CpuidRegs& r) {
  return RegIs(r.ebx, "Auth") && RegIs(r.edx, "enti") && RegIs(r.ecx, "cAMD");
}

}  // namespace

CpuidSource HostCpuid() {
  return [](uint32_t leaf) { return platform::Cpuid(leaf, 0); };
}

const char* CpuVendorName(int32_t vendor) {
  static const char* const kNames[] = {"Unknown", "Intel", "AMD", "Other", "Qualcomm"};
  if (vendor < 0 || vendor > 4) return kNames[0];
  return kNames[vendor];
}

std::string DecodeCpuBrand(const CpuidSource& cpuid) {
  // 48 bytes come from three leaves; the extra zeroed byte ends the string even when the brand
  // fills all 48.
  char bytes[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const platform::CpuidRegs r = cpuid(0x80000002u + i);
    const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    std::memcpy(bytes + i * 16, regs, 16);
  }
  return std::string(bytes);
}

int32_t DecodeCpuVendor(const CpuidSource& cpuid) {
  const platform::CpuidRegs r = cpuid(0);
  if (static_cast<int32_t>(r.eax) <= 0) return Unknown;
  if (IsGenuineIntel(r)) return Intel;
  if (IsAuthenticAmd(r)) return AMD;
  return Other;
}

int32_t DecodeCpuVtSupport(const CpuidSource& cpuid) {
  const platform::CpuidRegs leaf0 = cpuid(0);
  if (IsGenuineIntel(leaf0)) return (cpuid(1).ecx >> 5) & 1u ? 1 : 0;
  if (IsAuthenticAmd(leaf0)) return (cpuid(0x80000001u).ecx >> 2) & 1u ? 1 : 0;
  return -1;
}

int32_t DecodeHyperVState(const CpuidSource& cpuid) {
  // Bit 31 of leaf 1 ECX flags a running hypervisor; without it no 0x40000000 leaf is read.
  if (((cpuid(1).ecx >> 31) & 1u) == 0) return 0;
  const platform::CpuidRegs vendor = cpuid(0x40000000u);
  if (vendor.eax <= 0x40000004u) return 0;
  if (!RegIs(vendor.ebx, "Micr") || !RegIs(vendor.ecx, "osof") || !RegIs(vendor.edx, "t Hv")) return 0;
  if (!RegIs(cpuid(0x40000001u).eax, "Hv#1")) return 0;
  return (cpuid(0x40000003u).ebx & 0x800u) ? 1 : 0;
}

}  // namespace sysinfo

#pragma once
// The processor's CPUID instruction. Only x86-64 (and x86) processors have
// it; elsewhere every leaf reads as zeros and CpuidAvailable() is false.
#include <cstdint>

namespace platform {

struct CpuidRegs {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

bool CpuidAvailable();

// CPUID of `leaf` (sub-leaf `subleaf`), as the instruction returns it; no
// range check, as with the compiler's __cpuidex.
CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf = 0);

}  // namespace platform

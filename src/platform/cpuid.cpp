/*
 * Runs CPUID through the compiler's __cpuid_count on x86 and x86-64; on other architectures the
 * registers keep their zero defaults.
 */
#include "platform/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

bool CpuidAvailable() {
#if defined(__x86_64__) || defined(__i386__)
  return true;
#else
  return false;
#endif
}

CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
  (void)subleaf;
#endif
  return r;
}

}  // namespace platform

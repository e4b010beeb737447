#pragma once
// Which known security-software vendors are installed: a sum of one decimal
// digit per vendor (weights 1, 10, 100, 1000, 10000), computed from the
// antivirus products Security Center lists, stored as the REG_QWORD
// "SecuritySoftwareType" under the product's key in HKEY_LOCAL_MACHINE, and
// read back from there.
//
// GetSecuritySoftwareType may be called from any thread; the value it finds
// stored is cached for the process (an atomic, so concurrent first readers
// are safe). Only a process whose file name contains "Pelrin.exe" also
// starts, once, a detached thread that rescans and rewrites the stored value.
// Nothing is logged or reported. MultiInst must be initialised first.
#include <cstdint>
#include <vector>

#include "platform/wide.h"

namespace sysinfo {

// The stored type (0 to 11111) from the cache or the registry; 0, not
// cached, while nothing is stored as a REG_QWORD.
[[nodiscard]] int32_t GetSecuritySoftwareType();

// Tests only: forgets the cached type, so the next GetSecuritySoftwareType
// reads the registry of the test in force.
void ForgetSecuritySoftwareTypeForTesting();

// Scans and writes the stored type (0 also when the query fails).
void UpdateSecuritySoftwareType();

// The type of a list of product display names (see the weight table).
[[nodiscard]] uint64_t SecuritySoftwareTypeOf(const std::vector<WString>& display_names);

// The non-empty display names of Security Center's antivirus products, in
// the order the query returns them; empty when the query fails.
[[nodiscard]] std::vector<WString> QueryAntiVirusProducts();

}  // namespace sysinfo

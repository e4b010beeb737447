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
// starts, once, a task that rescans and rewrites the stored value, on the
// runner SetSecurityScanTasks gave (none given: no rescan yet).
// Nothing is logged or reported. MultiInst must be initialised first.
#include <cstdint>
#include <vector>

#include "base/task_runner.h"
#include "platform/wide.h"

namespace sysinfo {

// The runner the rescan runs on (the run's background work, which the way
// out cancels and waits for), or nullptr. `tasks` must outlive its setting;
// once the call returns no scan is posted to the runner it replaced. Any
// thread.
void SetSecurityScanTasks(base::TaskRunner* tasks);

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

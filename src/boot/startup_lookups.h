#pragma once
// The lookups GlobalConfig::Init needs, wired to the install engine, system
// inspection and the device-condition check. Start-up builds them once and
// hands them to Init; tests that run the configuration against the real
// services use the same set.
#include "base/cancellation.h"
#include "global_config/startup_lookups.h"

namespace boot {

// Every member filled; the device-condition check ends its requests once
// `stop` is cancelled. Any thread; keeps no state but `stop`.
[[nodiscard]] StartupLookups MakeStartupLookups(const base::CancellationToken& stop = {});

}  // namespace boot

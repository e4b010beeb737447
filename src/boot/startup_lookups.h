#pragma once
// The lookups GlobalConfig::Init needs, wired to the install engine, system
// inspection and the device-condition check. Start-up builds them once and
// hands them to Init; tests that run the configuration against the real
// services use the same set.
#include "global_config/startup_lookups.h"

namespace boot {

// Every member filled. Any thread; keeps no state.
[[nodiscard]] StartupLookups MakeStartupLookups();

}  // namespace boot

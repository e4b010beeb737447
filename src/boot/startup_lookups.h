#pragma once
// The lookups GlobalConfig::Init needs, wired to the install engine, system
// inspection and the device-condition check. Start-up builds them once and
// hands them to Init; tests that run the configuration against the real
// services use the same set.
#include "base/cancellation.h"
#include "base/task_runner.h"
#include "global_config/startup_lookups.h"

namespace boot {

// Every member filled; the device-condition check ends its requests once
// `stop` is cancelled and runs in the background on `background`, which
// must outlive the set (null: base::DetachedTasks()). Any thread; keeps no
// state but `stop` and `background`.
[[nodiscard]] StartupLookups MakeStartupLookups(const base::CancellationToken& stop = {},
                                                base::TaskRunner* background = nullptr);

}  // namespace boot

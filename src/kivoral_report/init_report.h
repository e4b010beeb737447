#pragma once
// The start of reporting: configures the analytics SDK with the installer's
// configuration and parameters and starts the reporter; events reported
// before it are held and then sent in order. Start-up, once, on the main
// thread after the global configuration is loaded.
#include <cstdint>

#include "base/task_runner.h"

namespace kivoral_report {

// The graphics facts are refreshed a little later as a task of `background`
// (the run's background work: the way out cancels it and waits for it).
void InitReport(base::TaskRunner& background);

// Tests only: how long the shut-down waits for the last events to be
// delivered (ms; the program's own is 2000). Call before InitReport.
void SetShutdownWaitForTesting(std::int32_t wait_ms);

}  // namespace kivoral_report

#pragma once
// The start of reporting: configures the analytics SDK with the installer's
// configuration and parameters and starts the reporter; events reported
// before it are held and then sent in order. Start-up, once, on the main
// thread after the global configuration is loaded.
#include <cstdint>

namespace kivoral_report {

void InitReport();

// Tests only: how long the shut-down waits for the last events to be
// delivered (ms; the program's own is 2000). Call before InitReport.
void SetShutdownWaitForTesting(std::int32_t wait_ms);

}  // namespace kivoral_report

#pragma once
// The start of reporting: configures the analytics SDK with the installer's
// configuration and parameters and starts the reporter; events reported
// before it are held and then sent in order. Start-up, once, on the main
// thread after the global configuration is loaded.
namespace kivoral_report {

void InitReport();

}  // namespace kivoral_report

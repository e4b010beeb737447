#pragma once
// The configuration values an installer task and its host work with, read
// once from the process-wide configuration when they are made, so that the
// task and the host themselves read no process-wide state.
#include <chrono>
#include <cstdint>
#include <string>

#include "impl/install_notify.h"
#include "tool/store_status.h"

namespace impl {

struct TaskSettings {
  tool::StoreStatusSource store;  // who the task's store statuses are about
  bool show_install_tips = false;  // the start toast
};

// What the install task's run depends on.
struct InstallRunSettings {
  std::int32_t install_action = 0;  // 0 download and install, 1 download only, 2 install only
  std::string sdk_product;          // empty unless the app store's SDK started the installer
  std::uint64_t channel_id = 719;   // the install source's
  bool full_install = false;        // every listed component is installed
};

// From g_global_config; defaults when it does not exist.
[[nodiscard]] TaskSettings ReadTaskSettings();
[[nodiscard]] InstallRunSettings ReadInstallRunSettings();
// The device condition (GetDeviceCondition); -1 without a configuration.
// May wait for the device-condition check.
[[nodiscard]] std::int32_t ReadDeviceCondition();
// The task's result as the process exit code (GlobalConfig::exit_code).
void StoreExitCode(std::int32_t code);
// The taken component list's version (the install source's main version)
// and experiment id.
void StoreComponentListFacts(const std::string& version, const std::string& exp_id);
// The component being installed (empty for none).
void StoreCurrentComponent(const std::string& name);
[[nodiscard]] ControlSettings ReadControlSettings();
// Stores the time a task started as GlobalConfig::start_time.
void RecordTaskStartTime(std::chrono::steady_clock::time_point when);

}  // namespace impl

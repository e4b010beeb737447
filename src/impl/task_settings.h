#pragma once
// The configuration values an installer task and its host work with, read
// once from the process-wide configuration when they are made, so that the
// task and the host themselves read no process-wide state.
#include <chrono>

#include "impl/install_notify.h"
#include "tool/store_status.h"

namespace impl {

struct TaskSettings {
  tool::StoreStatusSource store;  // who the task's store statuses are about
  bool show_install_tips = false;  // the start toast
};

// From g_global_config; defaults when it does not exist.
[[nodiscard]] TaskSettings ReadTaskSettings();
[[nodiscard]] ControlSettings ReadControlSettings();
// Stores the time a task started as GlobalConfig::start_time.
void RecordTaskStartTime(std::chrono::steady_clock::time_point when);

}  // namespace impl

/*
 * Copies the needed fields of g_global_config into small settings structs and writes task results
 * back into it. Every function first checks for a null configuration and then returns defaults or
 * does nothing. Reads of the install source go through SourceSnapshot, which copies it. Writes to
 * shared fields take the configuration's own mutexes.
 */
#include "impl/task_settings.h"

#include "global_config/global_config.h"

namespace impl {

TaskSettings ReadTaskSettings() {
  TaskSettings settings;
  if (g_global_config == nullptr) return settings;
  const GlobalConfig& config = *g_global_config;
  // One snapshot per call, so the source fields read below all come from the same moment even if
  // another thread changes the source.
  const InstallSource source = config.SourceSnapshot();
  settings.store.engine_type = config.engine_type;
  // Only DownloadOnly sets download_only; both install-only and download-and-install leave it
  // false.
  settings.store.download_only = config.install_action == DownloadOnly;
  settings.store.sdk_product = config.sdk_product;
  // A missing app id becomes "", the same as an empty one.
  settings.store.app_id = source.app_id.value_or(std::string());
  settings.store.recommend_id = config.rid;
  settings.show_install_tips = config.show_install_tips;
  return settings;
}

ControlSettings ReadControlSettings() {
  ControlSettings settings;
  if (g_global_config == nullptr) return settings;
  const GlobalConfig& config = *g_global_config;
  const InstallSource source = config.SourceSnapshot();
  settings.install_action = config.install_action;
  settings.channel_id = source.channel_id;
  settings.app_id = source.app_id.value_or(std::string());
  settings.sdk_product = config.sdk_product;
  return settings;
}

InstallRunSettings ReadInstallRunSettings() {
  InstallRunSettings settings;
  if (g_global_config == nullptr) return settings;
  const GlobalConfig& config = *g_global_config;
  settings.install_action = config.install_action;
  settings.sdk_product = config.sdk_product;
  // A missing channel id keeps the struct's default of 719 rather than 0.
  settings.channel_id = config.SourceSnapshot().channel_id.value_or(settings.channel_id);
  settings.full_install = config.full_install;
  return settings;
}

// Returns -1 only when there is no configuration; otherwise it returns whatever GetDeviceCondition
// gives, which may block.
std::int32_t ReadDeviceCondition() { return g_global_config == nullptr ? -1 : GetDeviceCondition(); }

void StoreExitCode(std::int32_t code) {
  if (g_global_config != nullptr) g_global_config->exit_code = code;
}

void StoreComponentListFacts(const std::string& version, const std::string& exp_id) {
  if (g_global_config == nullptr) return;
  {
    // The source is copied under this mutex (SourceSnapshot).
    std::lock_guard lock(g_global_config->ai_starter_mutex);
    // The two mutexes are taken one after the other and never held together, so no lock order
    // between them is needed here.
    g_global_config->source.kivoral_main_version = version;
  }
  std::lock_guard lock(g_global_config->config_mutex);
  g_global_config->exp_id = exp_id;
}

void StoreCurrentComponent(const std::string& name) {
  if (g_global_config != nullptr) g_global_config->current_component.Set(name);
}

// start_time is stored atomically, so readers on other threads need no lock.
void RecordTaskStartTime(std::chrono::steady_clock::time_point when) {
  if (g_global_config != nullptr) g_global_config->start_time.store(when);
}

}  // namespace impl

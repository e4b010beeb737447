#include "impl/task_settings.h"

#include "global_config/global_config.h"

namespace impl {

TaskSettings ReadTaskSettings() {
  TaskSettings settings;
  if (g_global_config == nullptr) return settings;
  const GlobalConfig& config = *g_global_config;
  const InstallSource source = config.SourceSnapshot();
  settings.store.engine_type = config.engine_type;
  settings.store.download_only = config.install_action == DownloadOnly;
  settings.store.sdk_product = config.sdk_product;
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

void RecordTaskStartTime(std::chrono::steady_clock::time_point when) {
  if (g_global_config != nullptr) g_global_config->start_time = when;
}

}  // namespace impl

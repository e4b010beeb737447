/*
 * Reads the global configuration to build the installer parameters that every catalogue event
 * carries. It also gives the page id, the time since task start and the exit code as text.
 * ReportWithInstallerParams joins the parameter fill with the hand-off to the reporter.
 */
#include "kivoral_report/installer_params.h"

#include <chrono>

#include "global_config/global_config.h"

namespace kivoral_report {
namespace {

constexpr int32_t kInstallUiSdk = 1;

}  // namespace

std::string FlagText(bool value) { return value ? "1" : "0"; }

void FillInstallerParams(ReportParams& params) {
  const GlobalConfig& config = *g_global_config;
  // One snapshot serves every source field, so appid, apptype, channel_id and build_id come from
  // the same state.
  const InstallSource source = config.SourceSnapshot();
  // A missing app id leaves both appid and pkgname empty.
  const std::string app_id = source.app_id.value_or(std::string());
  params["appid"] = app_id;
  params["pkgname"] = app_id;
  // Missing numeric source fields report "0".
  params["apptype"] = std::to_string(static_cast<uint32_t>(source.app_type.value_or(0)));
  params["channel_id"] = std::to_string(source.channel_id.value_or(0));
  params["build_id"] = std::to_string(source.build_id.value_or(0));
  params["installer_version"] = GetInstallerVersionCached();
  params["ad_recommend_id"] = config.rid;
  params["from_source"] = config.from_source;
  // "1" when the base component is not yet installed.
  params["new_install"] = FlagText(!IsBaseComponentInstalled());
  params["exp_id"] = GetExpId();
  params["sdk_product"] = config.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(config.engine_type));
  // A string rather than the one-character literal, which g++ 12 at -O2 and
  // above misreports as an overlapping copy (-Wrestrict, GCC bug 105329).
  params["brand_code"] = std::string("0");
  params["disk_strategy"] = std::to_string(config.disk_strategy);
  // Each flag tests one bit of ctrl_flags. With only kCtrlCheckEnvironment set, is_request_envtest
  // is "1" and the other two are "0".
  params["is_relate_engine"] = FlagText((config.ctrl_flags & kCtrlInstallProductEngine) != 0);
  params["is_request_envtest"] = FlagText((config.ctrl_flags & kCtrlCheckEnvironment) != 0);
  params["is_show_progress"] = FlagText((config.ctrl_flags & kCtrlShowAppInstallProgress) != 0);
  params["from"] = std::to_string(config.from);
  params["is_update"] = FlagText(config.use_outer_resource);
}

std::string PageId() {
  return g_global_config->install_ui == kInstallUiSdk ? "popup_sdk_install" : "popup_install";
}

std::int64_t MillisecondsSinceTaskStart() {
  const std::chrono::steady_clock::time_point start = g_global_config->start_time.load();
  // A default-constructed time point means the task has not started.
  if (start == std::chrono::steady_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string ExitCodeText() { return std::to_string(g_global_config->exit_code.load()); }

void ReportWithInstallerParams(const std::string& event, ReportParams& params) {
  // The fill comes first, so the installer keys overwrite any same-named keys the caller wrote.
  FillInstallerParams(params);
  Reporter::GetInstance().Report(event, params);
}

}  // namespace kivoral_report

#pragma once
// The installer parameters that every event of the report catalogue carries,
// and the small values the catalogue shares (page id, durations, flags).
//
// Read from g_global_config, which must exist (it does from static
// initialisation on). Any thread: the fields read are written at start-up,
// or are atomic, or are copied under the configuration's mutexes.
#include <cstdint>
#include <string>

#include "kivoral_report/reporter.h"

namespace kivoral_report {

// Writes the 19 installer parameters into `params`, each replacing a key of
// the same name: appid, pkgname, apptype, channel_id, build_id,
// installer_version, ad_recommend_id, from_source, new_install, exp_id,
// sdk_product, engine_type, brand_code, disk_strategy, is_relate_engine,
// is_request_envtest, is_show_progress, from, is_update.
void FillInstallerParams(ReportParams& params);

// "popup_sdk_install" when the window serves the app-store SDK
// (install_ui 1), else "popup_install"; asked anew for every event.
[[nodiscard]] std::string PageId();

// Milliseconds since the install task started, truncated; 0 while it has
// not started (a raw steady-clock count would mean nothing).
[[nodiscard]] std::int64_t MillisecondsSinceTaskStart();

// The installer's current exit code as signed decimal.
[[nodiscard]] std::string ExitCodeText();

// "1" / "0".
[[nodiscard]] std::string FlagText(bool value);

// Hands a catalogue event to the reporter after writing the installer
// parameters into `params` (last, so they replace same-named own keys).
void ReportWithInstallerParams(const std::string& event, ReportParams& params);

}  // namespace kivoral_report

#pragma once
// The installer's own app-store status records: every step of an installer
// task builds one for the package it stands for, keeps the last lasting
// state of that package in the table "install_states" and sends the record
// to the app store's side (message 80001 to client type 20001).
//
// No state is kept between calls; any thread may call any of these at any
// time. Each save opens its own connection to the table's file, so saves
// from several threads are serialised by the database's locking.
#include <cstdint>
#include <optional>
#include <string>

#include "common/data/installer_app_install_state.h"

namespace tool {

// Who the status is about, read once by the caller from the configuration.
struct StoreStatusSource {
  std::int32_t engine_type = 0;
  bool download_only = false;  // install action 1
  std::string sdk_product;
  std::string app_id;
  std::string recommend_id;
};

// Builds the record of `status` and hands it to SendAppInstallState.
// "pkgname" is "com.rizureve.install.<sdk product>" for a download-only run,
// else the app id; "percent" is `percent` printed with "%f", or empty for 0;
// "code" is written only when `error_code` holds one.
void ReportInstallStateToStore(const StoreStatusSource& source, const std::string& status, float percent,
                               const std::string& completed_length, const std::string& total_length,
                               const std::string& download_speed,
                               std::optional<std::int32_t> error_code = std::nullopt);

// Saves the record (SaveAppInstallState), then sends it unchanged as message
// 80001 to client type 20001, in the global and then the local scope. The
// messaging layer refuses that target today (it has no channel name); the
// refusals are ignored, the save stands.
void SendAppInstallState(const InstallerAppInstallState& state);

// Replaces the package's row with the form NormalizeStatusForSave gives of a
// copy whose percent FixPercentForFinalStatus corrected; saves nothing when
// that form is empty. Database failures are reported by the database layer
// and otherwise ignored.
void SaveAppInstallState(const InstallerAppInstallState& state);

// "percent" becomes "1.0" for the statuses after a finished download
// ("complete", the install and the launch statuses).
void FixPercentForFinalStatus(InstallerAppInstallState& state);

// What the table keeps of a status: "Installed" (with "install_utc_ms" now)
// or "paused"; nothing for statuses that leave the previous row in place.
[[nodiscard]] std::optional<InstallerAppInstallState> NormalizeStatusForSave(const InstallerAppInstallState& state);

}  // namespace tool

/*
 * Each function names one install-flow event, builds its own keys with a base builder, and passes
 * them to ReportWithInstallerParams. That function adds the installer parameters last and reports
 * the event. Nothing is kept between calls.
 */
#include "kivoral_report/install_flow_events.h"

#include "base/flow_event_params.h"
#include "kivoral_report/installer_params.h"

namespace kivoral_report {
namespace {

// The map is taken by value because the callers pass temporaries from the builders, or {}.
// ReportWithInstallerParams needs a modifiable map, so this copy is what gets the installer
// parameters, and the caller never sees them.
void Send(const std::string& event, ReportParams params) { ReportWithInstallerParams(event, params); }

}  // namespace

// Unlike the others, this passes the caller's own map by reference, so the installer parameters
// remain in it after the call.
void ReportDiskConfirm(ReportParams& params) { ReportWithInstallerParams("installer_disk_confirm", params); }

// An empty map, so the event carries only the installer parameters. The same holds for
// installer_install_start.
void ReportDownloadStart() { Send("installer_download_start", {}); }

void ReportInstallStart() { Send("installer_install_start", {}); }

void ReportLaunchStore(bool result, const std::string& protocol) {
  Send("installer_launch_store", base::LaunchStoreParams(result, protocol));
}

void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size) {
  Send("installer_component_download_start", base::ComponentDownloadStartParams(name, type, size));
}

void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size, std::int32_t result,
                                std::int32_t error_code, const std::string& error_message, std::int32_t cost) {
  Send("installer_component_download_end",
       base::ComponentDownloadEndParams(name, type, size, result, error_code, error_message, cost));
}

void ReportComponentInstallStart(const std::string& name, std::int32_t type) {
  Send("installer_component_install_start", base::ComponentInstallStartParams(name, type));
}

void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                               std::int32_t error_code, const std::string& error_message, std::int32_t cost) {
  Send("installer_component_install_end",
       base::ComponentInstallEndParams(name, type, result, error_code, error_message, cost));
}

void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration,
                          std::int32_t error_code) {
  Send("installer_stage", base::InstallerStageParams(state, begin, type, duration, error_code));
}

void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                         const std::string& package_name, const std::string& drive_storage) {
  // This is the one event here whose name lacks the "installer_" prefix.
  Send("install_to_disk_event",
       base::InstallToDiskParams(drive_letter, is_ssd, space_sufficient, recommended, package_name, drive_storage));
}

void ReportUpdateEnd(std::int32_t result) { Send("installer_update_end", base::UpdateEndParams(result)); }

void ReportUpdateException(std::int32_t type) {
  Send("installer_update_exception", base::UpdateExceptionParams(type));
}

// Download and install completion share one builder, so they differ only in the event name.
void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& error_message) {
  Send("installer_download_complete", base::StageCompletionParams(error_code, duration_ms, error_message));
}

void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& error_message) {
  Send("installer_install_complete", base::StageCompletionParams(error_code, duration_ms, error_message));
}

}  // namespace kivoral_report

/*
 * Each catalogue hook is forwarded to base::ReportEvent under a fixed event name, with its
 * arguments packed by the base parameter builder of the same name. No hook keeps state or checks
 * its input, so a test that installs this catalogue sees exactly the values the code under test
 * passed. InstallEventSinkCatalogue makes it the catalogue that base reports through.
 */
#include "support/event_sink_catalogue.h"

#include <memory>

#include "base/flow_event_params.h"

namespace test_support {

using base::ReportEvent;

// Disk confirmation is the only hook that takes a parameter set the caller built. That set goes
// out as given, not rebuilt from separate values.
void EventSinkCatalogue::ReportDiskConfirm(base::EventParams& params) const {
  ReportEvent("installer_disk_confirm", params);
}

// The two start events carry no values, so they send an empty parameter set; tests can only tell
// them apart by event name.
void EventSinkCatalogue::ReportDownloadStart() const { ReportEvent("installer_download_start", {}); }

void EventSinkCatalogue::ReportInstallStart() const { ReportEvent("installer_install_start", {}); }

void EventSinkCatalogue::ReportLaunchStore(bool result, const std::string& protocol) const {
  ReportEvent("installer_launch_store", base::LaunchStoreParams(result, protocol));
}

// Size is passed through as an unsigned 64-bit value, so sizes above 4 GiB reach the event whole.
void EventSinkCatalogue::ReportComponentDownloadStart(const std::string& name, std::int32_t type,
                                                      std::uint64_t size) const {
  ReportEvent("installer_component_download_start", base::ComponentDownloadStartParams(name, type, size));
}

// The end event repeats name, type and size from the start event, so a test can pair the two by
// name.
void EventSinkCatalogue::ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size,
                                                    std::int32_t result, std::int32_t error_code,
                                                    const std::string& error_message, std::int32_t cost_ms) const {
  ReportEvent("installer_component_download_end",
              base::ComponentDownloadEndParams(name, type, size, result, error_code, error_message, cost_ms));
}

void EventSinkCatalogue::ReportComponentInstallStart(const std::string& name, std::int32_t type) const {
  ReportEvent("installer_component_install_start", base::ComponentInstallStartParams(name, type));
}

void EventSinkCatalogue::ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                                                   std::int32_t error_code, const std::string& error_message,
                                                   std::int32_t cost_ms) const {
  ReportEvent("installer_component_install_end",
              base::ComponentInstallEndParams(name, type, result, error_code, error_message, cost_ms));
}

// The begin flag marks one stage event as its start or its end; both go out under the same event
// name.
void EventSinkCatalogue::ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type,
                                              std::int32_t duration_ms, std::int32_t error_code) const {
  ReportEvent("installer_stage", base::InstallerStageParams(state, begin, type, duration_ms, error_code));
}

void EventSinkCatalogue::ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient,
                                             bool recommended, const std::string& package_name,
                                             const std::string& drive_storage) const {
  ReportEvent("install_to_disk_event", base::InstallToDiskParams(drive_letter, is_ssd, space_sufficient, recommended,
                                                                 package_name, drive_storage));
}

void EventSinkCatalogue::ReportUpdateEnd(std::int32_t result) const {
  ReportEvent("installer_update_end", base::UpdateEndParams(result));
}

void EventSinkCatalogue::ReportUpdateException(std::int32_t type) const {
  ReportEvent("installer_update_exception", base::UpdateExceptionParams(type));
}

// Download and install completion build the same StageCompletionParams and differ only in event
// name.
void EventSinkCatalogue::ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms,
                                                const std::string& error_message) const {
  ReportEvent("installer_download_complete", base::StageCompletionParams(error_code, duration_ms, error_message));
}

void EventSinkCatalogue::ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms,
                                               const std::string& error_message) const {
  ReportEvent("installer_install_complete", base::StageCompletionParams(error_code, duration_ms, error_message));
}

// The error report goes out under its own literal name. Its parameters are built from the whole
// info structure, not from separate arguments.
void EventSinkCatalogue::ReportError(const base::ErrorReportInfo& info) const {
  ReportEvent("ry_error", base::ErrorReportParams(info));
}

// Each call installs a new shared instance in place of whatever catalogue base held; with no
// state, a new one behaves the same as an old one.
void InstallEventSinkCatalogue() { base::SetReportCatalogue(std::make_shared<EventSinkCatalogue>()); }

}  // namespace test_support

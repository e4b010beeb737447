#pragma once
// The catalogue's install-flow events, one function per event; each writes
// the event's own keys (base/flow_event_params.h), then the installer
// parameters, and hands the event to the reporter.
//
// Any thread; no state.
#include <cstdint>
#include <string>

#include "kivoral_report/reporter.h"

namespace kivoral_report {

// "installer_disk_confirm": the caller's keys; `params` keeps the installer
// parameters after the call.
void ReportDiskConfirm(ReportParams& params);
void ReportDownloadStart();
void ReportInstallStart();
void ReportLaunchStore(bool result, const std::string& protocol);
void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size);
void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size, std::int32_t result,
                                std::int32_t error_code, const std::string& error_message, std::int32_t cost);
void ReportComponentInstallStart(const std::string& name, std::int32_t type);
void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                               std::int32_t error_code, const std::string& error_message, std::int32_t cost);
void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration,
                          std::int32_t error_code);
void ReportInstallToDisk(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                         const std::string& package_name, const std::string& drive_storage);
void ReportUpdateEnd(std::int32_t result);
void ReportUpdateException(std::int32_t type);
void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& error_message);
void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& error_message);

}  // namespace kivoral_report

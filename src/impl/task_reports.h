#pragma once
// The analytics events the task model and the install task report. Every
// event of this library leaves through here, so that moving to another
// reporting hook changes one file. Any thread; never fails towards the
// caller. The catalogue's events go to the reporting layer's catalogue
// functions (base/report_catalogue.h), which build them; the two events the
// catalogue lacks go to base::ReportEvent by name.
#include <cstdint>
#include <string>

#include "base/flow_event_params.h"

namespace impl {

// The fields of an error report ("ry_error"): all zero or empty unless set.
using ErrorReportInfo = base::ErrorReportInfo;

// "installer_install_start".
void ReportInstallStart();
// "installer_download_start": the component list is taken.
void ReportDownloadStart();
// "installer_download_complete" and "installer_install_complete": error_code,
// result ("0" for 0, "2" for 102, else "-1"), duration_time, error_message.
void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& message);
void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& message);
// "installer_request_start", sent when a download stage begins.
void ReportRequestStart();
// "installer_component_download_start".
void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size);
// "installer_component_download_end"; result 0 success, 2 cancelled, -1 failed.
void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size, std::int32_t result,
                                std::int32_t error_code, const std::string& message, std::int32_t cost_ms);
// "ry_error".
void ReportError(const ErrorReportInfo& info);
// "installer_stage": stage 1 download, 3 install.
void ReportInstallerStage(std::int32_t stage, bool begin, std::int32_t component_type, std::int32_t duration_ms,
                          std::int32_t error_code);
// "installer_component_install_start".
void ReportComponentInstallStart(const std::string& name, std::int32_t type);
// "installer_component_install_end": result 0 success, -1 failure.
void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                               std::int32_t error_code, const std::string& error_message, std::int32_t cost_ms);

// "installer_update_begin", when a newer installer is to take over.
void ReportUpdateBegin();
// "installer_update_end": result 0 started, 1 download failed, 2 start failed.
void ReportUpdateEnd(std::int32_t result);
// "installer_update_exception": type 1 continued alone, 2 singleton lost,
// 3 no ready signal.
void ReportUpdateException(std::int32_t type);

}  // namespace impl

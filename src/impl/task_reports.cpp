#include "impl/task_reports.h"

#include "base/event_sink.h"

namespace impl {
namespace {

// The one way out of this library for its events.
void Send(const std::string& event, const base::EventParams& params) { base::ReportEvent(event, params); }

}  // namespace

void ReportInstallStart() { Send("installer_install_start", {}); }

void ReportDownloadStart() { Send("installer_download_start", {}); }

void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& message) {
  Send("installer_download_complete", base::StageCompletionParams(error_code, duration_ms, message));
}

void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& message) {
  Send("installer_install_complete", base::StageCompletionParams(error_code, duration_ms, message));
}

void ReportRequestStart() { Send("installer_request_start", {}); }

void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size) {
  Send("installer_component_download_start", base::ComponentDownloadStartParams(name, type, size));
}

void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size, std::int32_t result,
                                std::int32_t error_code, const std::string& message, std::int32_t cost_ms) {
  Send("installer_component_download_end",
       base::ComponentDownloadEndParams(name, type, size, result, error_code, message, cost_ms));
}

void ReportError(const ErrorReportInfo& info) { Send("ry_error", base::ErrorReportParams(info)); }

void ReportInstallerStage(std::int32_t stage, bool begin, std::int32_t component_type, std::int32_t duration_ms,
                          std::int32_t error_code) {
  Send("installer_stage", base::InstallerStageParams(stage, begin, component_type, duration_ms, error_code));
}

void ReportComponentInstallStart(const std::string& name, std::int32_t type) {
  Send("installer_component_install_start", base::ComponentInstallStartParams(name, type));
}

void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                               std::int32_t error_code, const std::string& error_message, std::int32_t cost_ms) {
  Send("installer_component_install_end",
       base::ComponentInstallEndParams(name, type, result, error_code, error_message, cost_ms));
}

void ReportUpdateBegin() { Send("installer_update_begin", {}); }

void ReportUpdateEnd(std::int32_t result) { Send("installer_update_end", base::UpdateEndParams(result)); }

void ReportUpdateException(std::int32_t type) {
  Send("installer_update_exception", base::UpdateExceptionParams(type));
}

}  // namespace impl

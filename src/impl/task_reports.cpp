/*
 * Forwards each analytics event of the install task to the reporting layer. Most calls pass their
 * arguments unchanged to the matching catalogue function, which builds the event. The
 * request-start and update-begin events are missing from the catalogue, so they are sent by name
 * through base::ReportEvent with no keys. No function keeps state or returns anything, so callers
 * need not follow any call order.
 */
#include "impl/task_reports.h"

#include "base/event_sink.h"
#include "base/report_catalogue.h"

namespace impl {

void ReportInstallStart() { base::Catalogue()->ReportInstallStart(); }

void ReportDownloadStart() { base::Catalogue()->ReportDownloadStart(); }

// Stage-wide durations are 64-bit milliseconds, while the component and stage costs below are
// 32-bit, so passing one kind as the other narrows or widens the value.
void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& message) {
  base::Catalogue()->ReportDownloadComplete(error_code, duration_ms, message);
}

void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& message) {
  base::Catalogue()->ReportInstallComplete(error_code, duration_ms, message);
}

// Not in the reporting layer's catalogue: sent by name, without own keys.
void ReportRequestStart() { base::ReportEvent("installer_request_start", {}); }

void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size) {
  base::Catalogue()->ReportComponentDownloadStart(name, type, size);
}

// The argument order matches the catalogue's, with size before result. Result and error_code are
// both int32, so swapping them compiles and only shows up in the reported data.
void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size, std::int32_t result,
                                std::int32_t error_code, const std::string& message, std::int32_t cost_ms) {
  base::Catalogue()->ReportComponentDownloadEnd(name, type, size, result, error_code, message, cost_ms);
}

void ReportError(const ErrorReportInfo& info) { base::Catalogue()->ReportError(info); }

// begin tells the start event of a stage from its end event; duration_ms and error_code are
// forwarded as given in both cases.
void ReportInstallerStage(std::int32_t stage, bool begin, std::int32_t component_type, std::int32_t duration_ms,
                          std::int32_t error_code) {
  base::Catalogue()->ReportInstallerStage(stage, begin, component_type, duration_ms, error_code);
}

// The start event carries only name and type; result, error and cost belong to the matching end
// call.
void ReportComponentInstallStart(const std::string& name, std::int32_t type) {
  base::Catalogue()->ReportComponentInstallStart(name, type);
}

void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                               std::int32_t error_code, const std::string& error_message, std::int32_t cost_ms) {
  base::Catalogue()->ReportComponentInstallEnd(name, type, result, error_code, error_message, cost_ms);
}

// Not in the reporting layer's catalogue either.
void ReportUpdateBegin() { base::ReportEvent("installer_update_begin", {}); }

void ReportUpdateEnd(std::int32_t result) { base::Catalogue()->ReportUpdateEnd(result); }

void ReportUpdateException(std::int32_t type) { base::Catalogue()->ReportUpdateException(type); }

}  // namespace impl

#include "impl/task_reports.h"

#include "base/event_sink.h"

namespace impl {
namespace {

void Send(const std::string& event, const base::EventParams& params) {
  base::ReportEvent(event, params);
}

// The end of the download stage and of the install stage: the result text
// is "0" for success, "2" when the user cancelled, "-1" for anything else.
void SendStageCompletion(const std::string& event, std::int32_t error_code, std::int64_t duration_ms,
                         const std::string& message) {
  constexpr std::int32_t kUserCancelled = 102;
  const char* result = error_code == 0 ? "0" : (error_code == kUserCancelled ? "2" : "-1");
  Send(event, {{"error_code", std::to_string(error_code)},
               {"result", result},
               {"duration_time", std::to_string(duration_ms)},
               {"error_message", message}});
}

}  // namespace

void ReportInstallStart() { Send("installer_install_start", {}); }

void ReportDownloadStart() { Send("installer_download_start", {}); }

void ReportDownloadComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& message) {
  SendStageCompletion("installer_download_complete", error_code, duration_ms, message);
}

void ReportInstallComplete(std::int32_t error_code, std::int64_t duration_ms, const std::string& message) {
  SendStageCompletion("installer_install_complete", error_code, duration_ms, message);
}

void ReportRequestStart() { Send("installer_request_start", {}); }

void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size) {
  Send("installer_component_download_start",
       {{"component_name", name}, {"component_type", std::to_string(type)}, {"cost_size", std::to_string(size)}});
}

void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size, std::int32_t result,
                                std::int32_t error_code, const std::string& message, std::int32_t cost_ms) {
  Send("installer_component_download_end", {{"component_name", name},
                                            {"component_type", std::to_string(type)},
                                            {"cost_size", std::to_string(size)},
                                            {"result", std::to_string(result)},
                                            {"error_code", std::to_string(error_code)},
                                            {"error_message", message},
                                            {"cost", std::to_string(cost_ms)}});
}

void ReportError(const ErrorReportInfo& info) {
  base::EventParams params{{"error_code", std::to_string(info.error_code)},
                           {"error_message", info.error_message},
                           {"error_message_1", info.error_message_1},
                           {"error_message_2", info.error_message_2}};
  for (std::size_t i = 0; i < info.detail_code.size(); ++i) {
    params["detail_code_" + std::to_string(i)] = std::to_string(info.detail_code[i]);
  }
  Send("ry_error", params);
}

void ReportInstallerStage(std::int32_t stage, bool begin, std::int32_t component_type, std::int32_t duration_ms,
                          std::int32_t error_code) {
  Send("installer_stage", {{"state", std::to_string(stage)},
                           {"begin", begin ? "1" : "0"},
                           {"type", std::to_string(component_type)},
                           {"duration", std::to_string(duration_ms)},
                           {"error_code", std::to_string(error_code)}});
}

void ReportComponentInstallStart(const std::string& name, std::int32_t type) {
  Send("installer_component_install_start", {{"component_name", name}, {"component_type", std::to_string(type)}});
}

void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                               std::int32_t error_code, const std::string& error_message, std::int32_t cost_ms) {
  Send("installer_component_install_end", {{"component_name", name},
                                           {"component_type", std::to_string(type)},
                                           {"result", std::to_string(result)},
                                           {"error_code", std::to_string(error_code)},
                                           {"error_message", error_message},
                                           {"cost", std::to_string(cost_ms)}});
}

void ReportUpdateBegin() { Send("installer_update_begin", {}); }

void ReportUpdateEnd(std::int32_t result) { Send("installer_update_end", {{"result", std::to_string(result)}}); }

void ReportUpdateException(std::int32_t type) {
  Send("installer_update_exception", {{"type", std::to_string(type)}});
}

}  // namespace impl

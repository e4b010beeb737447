#include "impl/task_reports.h"

#include "kivoral_report/reporter.h"

namespace impl {
namespace {

void Report(const std::string& event, const kivoral_report::ReportParams& params) {
  kivoral_report::Reporter::Instance().Report(event, params);
}

}  // namespace

void ReportInstallStart() { Report("installer_install_start", {}); }

void ReportRequestStart() { Report("installer_request_start", {}); }

void ReportComponentDownloadStart(const std::string& name, std::int32_t type, std::uint64_t size) {
  Report("installer_component_download_start",
         {{"component_name", name}, {"component_type", std::to_string(type)}, {"cost_size", std::to_string(size)}});
}

void ReportComponentDownloadEnd(const std::string& name, std::int32_t type, std::uint64_t size, std::int32_t result,
                                std::int32_t error_code, const std::string& message, std::int32_t cost_ms) {
  Report("installer_component_download_end", {{"component_name", name},
                                               {"component_type", std::to_string(type)},
                                               {"cost_size", std::to_string(size)},
                                               {"result", std::to_string(result)},
                                               {"error_code", std::to_string(error_code)},
                                               {"error_message", message},
                                               {"cost", std::to_string(cost_ms)}});
}

void ReportError(const ErrorReportInfo& info) {
  kivoral_report::ReportParams params{{"error_code", std::to_string(info.error_code)},
                                      {"error_message", info.error_message},
                                      {"error_message_1", info.error_message_1},
                                      {"error_message_2", info.error_message_2}};
  for (size_t i = 0; i < info.detail_code.size(); ++i) {
    params["detail_code_" + std::to_string(i)] = std::to_string(info.detail_code[i]);
  }
  Report("ry_error", params);
}

}  // namespace impl

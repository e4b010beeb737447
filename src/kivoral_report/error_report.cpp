#include "kivoral_report/error_report.h"

namespace kivoral_report {

ReportParams ErrorReportParams(const ErrorReportInfo& info) {
  ReportParams params;
  params["error_code"] = std::to_string(info.error_code);
  for (size_t i = 0; i < info.detail_code.size(); ++i) {
    params["detail_code_" + std::to_string(i)] = std::to_string(info.detail_code[i]);
  }
  params["error_message"] = info.error_message;
  params["error_message_1"] = info.error_message_1;
  params["error_message_2"] = info.error_message_2;
  return params;
}

void ReportError(const ErrorReportInfo& info) { Reporter::Instance().Report("ry_error", ErrorReportParams(info)); }

}  // namespace kivoral_report

#pragma once
// The error event "ry_error": one counted failure with its code, four
// numbers and three texts of the reporter's choosing. Any thread; never
// fails towards the caller.
#include <array>
#include <cstdint>
#include <string>

#include "kivoral_report/reporter.h"

namespace kivoral_report {

// Reporters build it with every code 0 and every text empty, then set what
// they know.
struct ErrorReportInfo {
  int32_t error_code = 0;
  std::array<int32_t, 4> detail_code{};
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
};

// "error_code", "detail_code_0" to "detail_code_3" (signed decimal) and the
// three texts, always present.
[[nodiscard]] ReportParams ErrorReportParams(const ErrorReportInfo& info);

void ReportError(const ErrorReportInfo& info);

}  // namespace kivoral_report

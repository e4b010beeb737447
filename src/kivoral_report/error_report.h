#pragma once
// The error event "ry_error": one counted failure with its code, four
// numbers and three texts of the reporter's choosing, plus, for a refused
// device (code 109), one pass/fail key per requirement the check's detail
// names. Any thread; never fails towards the caller.
#include <optional>
#include <string>
#include <string_view>

#include "base/flow_event_params.h"
#include "kivoral_report/reporter.h"

namespace kivoral_report {

using ErrorReportInfo = base::ErrorReportInfo;

// The device-condition refusal, whose detail text lists the checks.
inline constexpr int32_t kDeviceRefusedErrorCode = 109;

// The report key of an environment-check dimension. The device-condition
// service and the not-allowed card know the architecture check as
// "architecture"; both that and "architecture_check" are recognised.
[[nodiscard]] std::optional<std::string> EnvCheckDimensionKey(std::string_view dimension);

// For an "error_code" of 109 with a non-empty "error_message": parses the
// message as the check results (a JSON array of objects with "dimension"
// and "passed") and writes one key per known dimension, "1" passed, "0"
// failed; a missing "passed" reads as failed. A malformed text or element
// ends the parse; keys written before it stay.
void AddEnvCheckKeys(ReportParams& params);

void ReportError(const ErrorReportInfo& info);

}  // namespace kivoral_report

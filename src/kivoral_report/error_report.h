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

// The report key of an environment-check dimension. Only
// "architecture_check" names the architecture check here; the bare
// "architecture" that the not-allowed card reads has no key.
[[nodiscard]] std::optional<std::string> EnvCheckDimensionKey(std::string_view dimension);

// For an "error_code" of 109 with a non-empty "error_message": parses the
// message as the check results (a JSON array of objects with "dimension"
// and "passed") and writes one key per known dimension, "1" passed, "0"
// failed; a missing "passed" reads as failed. Elements of an unknown
// dimension are skipped unread. A malformed text or element (no object, a
// "dimension" that is no string, a known dimension's "passed" that is no
// boolean) ends the parse; keys written before it stay.
void AddEnvCheckKeys(ReportParams& params);

void ReportError(const ErrorReportInfo& info);

}  // namespace kivoral_report

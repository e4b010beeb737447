/*
 * Asks the backend for the device verdict and falls back to a local hardware rule.
 * FetchAiStarterStatus builds the request from the environment record and the SSD check, then
 * tries the signed curl POST and then one WinHttp POST. Only after both fail, or when an answer
 * lacks a usable "satisfied", does it run LocalFallbacdAdUzorodoStatus. A cancelled token is
 * looked at only after a failed request, so a stopped run yields the empty verdict instead of the
 * local one.
 */
#include "tool/ai_starter_status_fetch.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "platform/json_input.h"
#include "sysinfo/disk_selector.h"
#include "sysinfo/env_info.h"
#include "sysinfo/machine_probes.h"
#include "web_client/curl_request.h"
#include "web_client/endpoints.h"
#include "web_client/winhttp_client.h"

namespace sysinfo {
namespace {

constexpr uint32_t kWindows10Major = 10;

// Every fetcher of the backend judges an answer alike.
bool AnswerFailed(const HttpResult& result) {
  // Any status of 400 or more or any transport error fails, and an empty body fails even under
  // status 200.
  return result.http_code > 399 || result.error_code != 0 || result.body.empty();
}

// "satisfied" as a code: a number that fits, or a boolean as 0 or 1.
int32_t SatisfiedCode(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      // Unsigned values are checked on their own, so a large one such as 3000000000 throws instead
      // of wrapping to a negative code.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(u);
    } else {
      const int64_t i = value.get<int64_t>();
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
        return static_cast<int32_t>(i);
      }
    }
    throw std::out_of_range("satisfied out of range: " + value.dump());
  }
  // A float is truncated toward zero, so 1.9 gives 1 and -0.5 gives 0; the bounds reject any value
  // whose truncation would not fit int32_t.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d > std::numeric_limits<int32_t>::min() - 1.0 &&
        d < std::numeric_limits<int32_t>::max() + 1.0) {
      return static_cast<int32_t>(d);
    }
    throw std::out_of_range("satisfied out of range: " + value.dump());
  }
  throw std::invalid_argument(std::string("satisfied must be a number, but is ") + value.type_name());
}

// The default-built result is the no-verdict one, which the header describes as code -1.
AiStarterStatusResult StoppedWithoutVerdict() {
  LogFormat("device condition request stopped: no verdict")();
  return AiStarterStatusResult{};
}

}  // namespace

void to_json(nlohmann::json& j, const AiStarterStatusRequest& request) {
  j = nlohmann::json{{"env_info", request.env_info}, {"knowledge_disk_type", request.knowledge_disk_type}};
}

std::optional<std::string> SerializeAiStarterStatusRequest(const AiStarterStatusRequest& request) {
  try {
    return nlohmann::json(request).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string DeviceConditionUrl() {
  const std::string test_url = web_client::BackendTestUrl1() + kDeviceConditionPath;
  if (MultiInst::Instance().IsApiDebugMode() && !test_url.empty()) return test_url;
  return web_client::BackendUrl() + kDeviceConditionPath;
}

std::optional<bool> IsOsMajorVersion10OrAbove() {
  const std::string version = GetOsVersionText();
  const size_t dot = version.find('.');
  // A leading dot, or no dot at all, means the major number cannot be read.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  uint64_t major = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (version[i] < '0' || version[i] > '9') return std::nullopt;
    // The clamp at 1000 keeps a long digit run from overflowing while leaving it above 10;
    // "10.0.19045" gives 10 and true, and "6.1" gives 6 and false.
    major = std::min<uint64_t>(major * 10 + static_cast<uint64_t>(version[i] - '0'), kWindows10Major * 100);
  }
  return major >= kWindows10Major;
}

bool CheckDataDir() {
  const SsdDrives drives = FindSsdDrives();
  if (!drives.roomy) return false;
  LogFormat("this windows has ssd disk and size > 20G, drive: {}")(WideToUtf8(WString(1, *drives.roomy)));
  return true;
}

AiStarterStatusResult LocalFallbacdAdUzorodoStatus() {
  const std::optional<bool> modern = IsOsMajorVersion10OrAbove();
  // Only a version known to be below 10 decides at once; an unreadable one goes on to the hardware
  // check.
  if (modern.has_value() && !*modern) {
    LogFormat("local fallback: os below win10, return 0")();
    return AiStarterStatusResult{0, std::string()};
  }
  if (!modern.has_value()) LogFormat("local fallback: os version unknown, judging the hardware")();
  const uint32_t cores = GetPhysicalCoreCount();
  const uint64_t memory_gb = GetPhysicalMemoryGB();
  const bool has_ssd = CheckDataDir();
  LogFormat("local fallback: cpu_cores={}, memory_gb={}, has_ssd={}")(cores, memory_gb, has_ssd);
  if (cores >= kFullCapabilityCores && memory_gb >= kFullCapabilityMemoryGb && has_ssd) {
    LogFormat("local fallback: hardware satisfied, return 1 (full)")();
    return AiStarterStatusResult{1, std::string()};
  }
  LogFormat("local fallback: hardware not satisfied, return 2 (lite)")();
  return AiStarterStatusResult{2, std::string()};
}

AiStarterStatusResult FetchAiStarterStatus(const base::CancellationToken& cancel) {
  const std::string url = DeviceConditionUrl();
  AiStarterStatusRequest request;
  request.env_info = FillEnvInfo();
  request.knowledge_disk_type = CheckDataDir() ? 1 : 0;
  // A request that cannot be serialised is still sent, with an empty body.
  const std::string body = SerializeAiStarterStatusRequest(request).value_or(std::string());

  HttpResult result = web_client::curl::SignedPost(url, body, cancel);
  LogFormat("[data_report_analyze]: response_head:{}, response_body:{}")(result.header, result.body);
  if (AnswerFailed(result)) {
    LogFormat("curl post error, httpcode {}, errorcode {}")(result.http_code, result.error_code);
    // Checked only after a failure, so that a stopped run does not turn a lost answer into the
    // local verdict.
    if (cancel.IsCancelled()) return StoppedWithoutVerdict();
    result = web_client::WinHttpPost(url, body, std::string(), cancel);
    if (AnswerFailed(result)) {
      if (cancel.IsCancelled()) return StoppedWithoutVerdict();
      LogFormat("winhttp post error, httpcode {}, errorcode {}, using local fallback")(result.http_code,
                                                                                       result.error_code);
      return LocalFallbacdAdUzorodoStatus();
    }
  }

  try {
    const nlohmann::json answer = platform::ParseJson(result.body);
    if (answer.is_object() && answer.contains("satisfied")) {
      AiStarterStatusResult verdict;
      // SatisfiedCode throws for a non-number or an out-of-range value, and the catch below turns
      // that into the local verdict.
      verdict.code = SatisfiedCode(answer.at("satisfied"));
      LogFormat("satisfied:{}")(verdict.code);
      const auto check_result = answer.find("check_result");
      if (check_result != answer.end() && check_result->is_array()) {
        // Kept as compact JSON text; the replace handler substitutes invalid UTF-8 instead of
        // throwing.
        verdict.detail = check_result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        LogFormat("check_result parsed, items={}")(check_result->size());
      }
      return verdict;
    }
    LogFormat("response check fail, url:{}")(url);
    LogFormat("response check fail, http header:{}")(body);
    LogFormat("response check fail, http response:{}, using local fallback")(result.body);
    return LocalFallbacdAdUzorodoStatus();
  } catch (const std::exception& e) {
    LogFormat("json parse fail, {}")(e.what());
    return LocalFallbacdAdUzorodoStatus();
  }
}

}  // namespace sysinfo

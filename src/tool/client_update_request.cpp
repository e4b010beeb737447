/*
 * Builds the component-list request body, posts it to the backend and turns the reply into a
 * data::ClientUpdateInfo. The channel comes from the caller unless the product's HKLM key holds a
 * different InstallChannelId. RetryWithDelay drives the signed curl POST, and only when every
 * attempt fails is a single WinHttpPost tried with the same body. Each failure path logs, reports
 * a "ry_error" with its own code through ReportFailure, and returns nothing; a cancel is the
 * exception, which is only logged.
 */
#include "tool/client_update_request.h"

#include <array>
#include <atomic>
#include <exception>

#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/retry.h"
#include "platform/json_input.h"
#include "base/device_id.h"
#include "base/flow_event_params.h"
#include "base/report_catalogue.h"
#include "web_client/curl_request.h"
#include "web_client/endpoints.h"
#include "web_client/winhttp_client.h"

namespace tool {
namespace {

constexpr WStringView kInstallChannelIdName = u"InstallChannelId";

// Atomic so that tests can shorten the pause from another thread; it is read once per request,
// when RetryWithDelay is called.
std::atomic<int32_t> g_retry_pause_ms{kUpdateRetryPauseMs};

// The error event "ry_error": the code, four numbers and three texts, always
// present.
void ReportFailure(int32_t error_code, const std::array<int32_t, 4>& details = {}) {
  // Detail numbers the caller leaves out stay zero, since the default argument is
  // value-initialised.
  base::ErrorReportInfo info;
  info.error_code = error_code;
  info.detail_code = details;
  base::Catalogue()->ReportError(info);
}

bool Succeeded(const HttpResult& result) {
  // Success needs all three: HTTP 200 with an empty body, or HTTP 404 with a body, both count as
  // failures.
  return result.http_code < 400 && result.error_code == 0 && !result.body.empty();
}

std::string UpdateUrl() {
  // The debug API mode switches only the host; kClientUpdatePath is appended to either one.
  const std::string host =
      MultiInst::Instance().IsApiDebugMode() ? web_client::BackendTestUrl1() : web_client::BackendUrl();
  return host + kClientUpdatePath;
}

}  // namespace

void to_json(nlohmann::json& j, const ClientUpdateRequest& r) {
  j = nlohmann::json{{"guid", r.guid},
                     {"scene", r.scene},
                     {"supply_channel", r.supply_channel},
                     {"oem_type", r.oem_type},
                     {"env_info", r.env_info}};
}

void SetUpdateRetryPauseForTesting(int32_t pause_ms) { g_retry_pause_ms.store(pause_ms); }

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(uint64_t channel_id,
                                                              const base::CancellationToken& cancel) {
  ClientUpdateRequest request;
  request.guid = base::DeviceId();
  // Only the low 32 bits of channel_id are sent: 0x1'0000'02CF, for example, becomes 719.
  request.supply_channel = static_cast<uint32_t>(channel_id);
  // A machine may carry a debug channel that replaces the install source's.
  const uint64_t stored = RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetKeyPath(ComponentKind::kBase),
                                       kInstallChannelIdName, kDefaultChannelId);
  // A missing value reads as kDefaultChannelId, so absence and a stored 719 are treated alike;
  // only the low 32 bits of the stored qword are compared and used.
  if (static_cast<uint32_t>(stored) != kDefaultChannelId) {
    request.supply_channel = static_cast<uint32_t>(stored);
    LogFormat("Use debug channel id:{}")(request.supply_channel);
  }
  request.env_info = base::GetEnvInfo();

  std::string body;
  try {
    // With the default strict handler, dump throws on invalid UTF-8 in a string field, which is
    // the failure reported as 104.
    body = nlohmann::json(request).dump();
  } catch (const std::exception& e) {
    LogFormat("post data json dump fail, message: {}")(e.what());
    ReportFailure(kErrorUpdateBodyUnwritable);
    return std::nullopt;
  }

  const std::string url = UpdateUrl();
  HttpResult result;
  const bool sent = RetryWithDelay(
      [&] {
        // Each attempt overwrites result, so after a failed run it holds the last attempt's codes,
        // which the failure report carries.
        result = web_client::curl::SignedPost(url, body, cancel);
        LogFormat("retry update api, http code: {} error code: {} url: {}")(result.http_code, result.error_code,
                                                                           url);
        return Succeeded(result);
      },
      kUpdateAttempts, g_retry_pause_ms.load(), cancel);
  // A cancelled request is no failed one: nothing more is asked and nothing
  // is reported.
  const auto cancelled = [&] {
    if (!cancel.IsCancelled()) return false;
    LogFormat("update request cancelled, url: {}")(url);
    return true;
  };
  if (!sent) {
    if (cancelled()) return std::nullopt;
    LogFormat("curl post error, httpcode {}, errorcode {}")(result.http_code, result.error_code);
    // The fallback runs exactly once, with no retries and no pause before it.
    const HttpResult fallback = web_client::WinHttpPost(url, body, std::string(), cancel);
    if (!Succeeded(fallback)) {
      if (cancelled()) return std::nullopt;
      LogFormat("winhttp post error, httpcode {}, errorcode {}")(fallback.http_code, fallback.error_code);
      LogFormat("response check fail, url:{}")(url);
      LogFormat("response check fail, http header:{}")(body);
      LogFormat("response check fail, http response:{}")(fallback.body);
      // The four details are the last curl attempt's HTTP and error codes, followed by the
      // fallback's.
      ReportFailure(kErrorUpdateRequestFailed,
                    {result.http_code, result.error_code, fallback.http_code, fallback.error_code});
      return std::nullopt;
    }
    // From here on, the fallback's reply is parsed just as a curl reply would be.
    result = fallback;
  }

  LogFormat("url:{} header:{} body:{}")(url, body, result.body);
  data::ClientUpdateInfo info;
  try {
    const nlohmann::json answer = platform::ParseJson(result.body);
    // A non-object reply, or one without "data", hands a null JSON to the conversion below.
    const nlohmann::json list =
        answer.is_object() && answer.contains("data") ? answer.at("data") : nlohmann::json();
    info = list.get<data::ClientUpdateInfo>();
  } catch (const std::exception& e) {
    ReportFailure(kErrorUpdateListUnusable);
    LogFormat("json parse fail, {}")(e.what());
    return std::nullopt;
  }
  // An empty component list is also unusable (code 6), so a returned value always holds at least
  // one component.
  if (info.components.empty()) {
    ReportFailure(kErrorUpdateListUnusable);
    LogFormat("json parse fail, components empty")();
    return std::nullopt;
  }
  return info;
}

}  // namespace tool

#include "common/data_fetch/qiv_recall.h"

#include <atomic>
#include <exception>

#include "base/device_id.h"
#include "base/guid.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "platform/json_input.h"
#include "web_client/curl_request.h"
#include "web_client/endpoints.h"

namespace data {
namespace {

// Every request names the same experiment scene.
constexpr char kExpSceneIds[] = "92403";

std::atomic<uint32_t> g_total_timeout_ms{kRecallTotalTimeoutMs};

// The path through the answer, walked with the JSON library's inserting
// accessors: a missing member or element reads as null, while a member
// lookup on an array or an index into an object throws.
nlohmann::json FieldOfFirstItem(nlohmann::json answer) {
  return answer["queue"][0]["items"][0]["fieldS"];
}

}  // namespace

void SetRecallTotalTimeoutForTesting(uint32_t total_ms) {
  g_total_timeout_ms = total_ms == 0 ? kRecallTotalTimeoutMs : total_ms;
}

std::string MakeRecallRequestBody(const std::string& cmd, const std::string& bid, const nlohmann::json& list_s,
                                  const std::string& request_id, const std::string& guid) {
  const nlohmann::json body{
      {"condition", {{"bid", bid}, {"listS", list_s}}},
      {"reqHead",
       {{"cmd", cmd}, {"requestId", request_id}, {"expSceneIds", kExpSceneIds}, {"userInfo", {{"guid", guid}}}}}};
  return body.dump();
}

std::optional<nlohmann::json> FetchQivRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& list_s, const base::CancellationToken& cancel) {
  std::string body;
  try {
    body = MakeRecallRequestBody(cmd, bid, list_s, NewGuidText(), base::DeviceId());
  } catch (const nlohmann::json::exception& e) {
    // Only text that is not UTF-8 cannot be written.
    LogFormat("json parse fail, message: {}")(e.what());
    return std::nullopt;
  }
  const bool api_debug_mode = MultiInst::Instance().IsApiDebugMode();
  const std::string url = web_client::ChooseBackendUrl(web_client::TestHost::kFirst, api_debug_mode) + kRecallPath;
  const web_client::curl::SlistHolder headers = web_client::curl::MakeOrderedCurlSlist({
      {"Content-Type", "application/json"},
      {"Content-Length", std::to_string(body.size())},
      {"Kex-Access-Businessid", bid},
  });
  const HttpResult result =
      web_client::curl::Post(url, headers.get(), body, kRecallConnectTimeoutMs, g_total_timeout_ms, std::string(), cancel);
  if (result.http_code >= 400 || result.error_code != 0 || result.body.empty()) {
    LogFormat("curl request fail, error_code: {}, http_code: {}")(result.error_code, result.http_code);
    return std::nullopt;
  }
  try {
    return FieldOfFirstItem(platform::ParseJson(result.body));
  } catch (const nlohmann::json::exception& e) {
    LogFormat("json parse fail, message: {}")(e.what());
  } catch (const std::exception&) {
    LogFormat("data::FetchQivRecall ...exception")();
  }
  return std::nullopt;
}

}  // namespace data

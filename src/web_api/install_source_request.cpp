#include "web_api/install_source_request.h"

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/multi_inst.h"
#include "web_client/curl_request.h"
#include "web_client/endpoints.h"
#include "platform/json_input.h"

namespace {

constexpr char kInstallSourcePath[] = "/v3/pelrin_get_install_source";

}  // namespace

std::string GetInstallSource(const std::string& source_id) {
  const std::string host =
      web_client::ChooseBackendUrl(web_client::TestHost::kSecond, MultiInst::Instance().IsApiDebugMode());
  const std::string url = host + kInstallSourcePath;
  // Built by the JSON writer, so no character of the id can change the body.
  const std::string body = nlohmann::json{{"source_id", source_id}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const HttpResult result = web_client::curl::SignedPost(url, body);
  // Only the body decides: the backend may answer with an error status and
  // still hand over the source, and a failed transfer leaves no usable body.
  try {
    const nlohmann::json answer = platform::ParseJson(result.body);
    return answer.value("source", nlohmann::json()).get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  LogFormat("get install source error: {} {} {}")(url, body, result.body);
  return {};
}

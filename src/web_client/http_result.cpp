#include "web_client/http_result.h"

#include <nlohmann/json.hpp>

std::string HttpResultToJson(const HttpResult& result) {
  try {
    // nlohmann's object keeps its keys sorted, which gives the key order.
    nlohmann::json j = {{"body", result.body},
                        {"error_code", result.error_code},
                        {"header", result.header},
                        {"http_code", result.http_code}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return {};
  }
}

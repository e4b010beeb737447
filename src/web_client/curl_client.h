#pragma once
// A signed backend POST whose parts its user sets field by field, then
// Post(). Serves one thread at a time; the header map keeps its entries from
// one Post() to the next.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "web_client/http_result.h"

namespace web_client::curl {

class CurlClient {
 public:
  CurlClient();

  // Draws a fresh nonce and timestamp, runs the pre-send hook, sets the
  // fixed headers and posts. Writes the backend trace once.
  HttpResult Post();

  // The default pre-send hook: signs the body into the header map.
  static void SignRequest(CurlClient& client);

  uint32_t nonce = 0;
  uint64_t timestamp = 0;       // ms since 1970-01-01 UTC
  std::string proxy;            // empty: none
  std::string business_id = "pelrin_client";
  std::string signing_key;      // secret; defaults to the request-signing key
  uint32_t connect_timeout_ms = 0;  // 0: not set
  uint32_t total_timeout_ms = 0;    // 0: not set
  std::map<std::string, std::string> headers;
  std::string url;
  std::string body;
  std::function<void(CurlClient&)> pre_send_hook;
};

}  // namespace web_client::curl

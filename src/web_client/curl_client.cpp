/*
 * Sends one signed JSON POST built from the client's public fields. Post draws a fresh timestamp
 * and nonce, lets the pre-send hook (signing by default) write headers, then adds the fixed
 * headers and posts.
 */
#include "web_client/curl_client.h"

#include "web_client/curl_request.h"
#include "web_client/endpoints.h"

namespace web_client::curl {

CurlClient::CurlClient() : signing_key(RequestSigningKey()), pre_send_hook(&CurlClient::SignRequest) {}

void CurlClient::SignRequest(CurlClient& client) {
  for (auto& [name, value] : SigningHeaders(client.body, client.signing_key, client.timestamp, client.nonce)) {
    client.headers[name] = std::move(value);
  }
}

HttpResult CurlClient::Post() {
  timestamp = NowMs();
  nonce = NewNonce();
  // The hook runs after the timestamp and nonce are drawn, because the signature covers both.
  if (pre_send_hook) pre_send_hook(*this);
  // The fixed headers are set after the hook, so they replace anything the hook wrote under these
  // names.
  headers["Content-Type"] = "application/json";
  headers["Content-Length"] = std::to_string(body.size());
  headers["Kex-Access-Businessid"] = business_id;
  SlistHolder list = MakeCurlSlist(headers);
  return curl::Post(url, list.get(), body, connect_timeout_ms, total_timeout_ms, proxy);
}

}  // namespace web_client::curl

#pragma once
// The user's proxy: what the second back end falls back on when a send
// fails. Start-up removes the proxy variables from the environment so that
// libcurl never uses them; the URL they held is kept for this.
#include <optional>
#include <string>

namespace web_client {

struct ProxyServer {
  std::string host;
  int port = 0;
  std::string user;      // empty when the URL carries no credentials
  std::string password;  // secret; never log it
};

// The proxy the user had configured, when there is one it can use
// ("http://[user:password@]host[:port]", "host:port").
std::optional<ProxyServer> UserProxy();

// Parses a proxy URL as the proxy variables hold them; no value for a URL it
// cannot use (another scheme, no host, a bad port).
std::optional<ProxyServer> ParseProxyUrl(const std::string& url);

}  // namespace web_client

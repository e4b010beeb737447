/*
 * Splits the proxy URL kept at start-up into host, port and optional credentials. UserProxy gives
 * nothing when no URL was kept or when it cannot be used.
 */
#include "web_client/user_proxy.h"

#include <cstdlib>

#include "base/proxy_variables.h"

namespace web_client {
namespace {

constexpr int kDefaultProxyPort = 80;

}  // namespace

std::optional<ProxyServer> ParseProxyUrl(const std::string& url) {
  std::string rest = url;
  if (auto p = rest.find("://"); p != std::string::npos) {
    const std::string scheme = rest.substr(0, p);
    // Only "http" or "HTTP" is accepted; a URL without "://" is read as host[:port].
    if (scheme != "http" && scheme != "HTTP") return std::nullopt;
    rest = rest.substr(p + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  ProxyServer proxy;
  // The last '@' ends the credentials and the first ':' splits them, so a password may hold ':' or
  // '@'.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string user_info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = user_info.find(':');
    proxy.user = user_info.substr(0, colon);
    if (colon != std::string::npos) proxy.password = user_info.substr(colon + 1);
  }
  proxy.port = kDefaultProxyPort;
  std::string host = rest;
  if (!rest.empty() && rest.front() == '[') {  // [v6 address]:port
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest.clear();
  }
  if (!rest.empty()) {  // ":port"
    const std::string digits = rest.substr(1);
    // "proxy:" has no digits and fails; 99999 fits five digits but fails the range check.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    proxy.port = std::atoi(digits.c_str());
    if (proxy.port <= 0 || proxy.port > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  proxy.host = host;
  return proxy;
}

std::optional<ProxyServer> UserProxy() {
  const std::string& url = ProxyUrlAtStart();
  if (url.empty()) return std::nullopt;
  return ParseProxyUrl(url);
}

}  // namespace web_client

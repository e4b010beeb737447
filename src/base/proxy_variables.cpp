/*
 * Reads the first non-empty proxy variable once into a string that is never freed, then clears all
 * four variables from the environment.
 */
#include "base/proxy_variables.h"

#include <cstdlib>

namespace {

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};

std::string ReadProxyVariables() {
  for (const char* name : kProxyVariables) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

const std::string& ProxyUrlAtStart() {
  static const std::string& url = *new std::string(ReadProxyVariables());  // alive until exit
  return url;
}

void RemoveProxyVariables() {
  // Takes the snapshot before anything is unset.
  ProxyUrlAtStart();
  for (const char* name : kProxyVariables) unsetenv(name);
}

// Prints the proxy URL kept at start-up, then every *_proxy variable this
// process and a child of it see.
#include <cstdio>
#include <cstdlib>

#include "base/proxy_variables.h"

int main() {
  std::printf("kept=%s\n", ProxyUrlAtStart().c_str());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
    if (const char* v = std::getenv(name)) std::printf("self %s=%s\n", name, v);
  }
  std::fflush(stdout);
  return std::system("env | sed -n 's/^\\(https\\{0,1\\}_proxy\\|HTTPS\\{0,1\\}_PROXY\\)=/child \\1=/p'") == 0 ? 0 : 1;
}

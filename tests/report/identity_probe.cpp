// Prints one of this process's analytics identities, so that tests can
// compare them across processes:
//   identity_probe session   the session id
//   identity_probe vir_key   the wrapped session key
#include <cstdio>
#include <cstring>

#include "report/package_crypto.h"
#include "report/virelo_client.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "session") == 0) {
    std::fputs(VireloClient::VireloSessionId().c_str(), stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "vir_key") == 0) {
    std::fputs(report::GetSessionKeys().wrapped_key.c_str(), stdout);
    return 0;
  }
  std::fputs("usage: identity_probe session|vir_key\n", stderr);
  return 2;
}

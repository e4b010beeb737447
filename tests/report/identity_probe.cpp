// Prints one of this process's analytics identities, so that tests can
// compare them across processes:
//   identity_probe session   the session id
//   identity_probe vir_key   the wrapped session key
//   identity_probe log_id KEY  the next "A100" under application key KEY
#include <cstdio>
#include <cstring>

#include "report/package_crypto.h"
#include "report/utils/ini_cache.h"
#include "report/utils/vireloutils.h"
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
  if (argc >= 3 && std::strcmp(argv[1], "log_id") == 0) {
    VireloConfig config;
    config.app_key = argv[2];
    config.debug = false;
    report::StoreVireloConfig(config);
    const WString id = report::NextLogId();
    std::fputs(report::Utf16ToUtf8(id.data(), static_cast<std::int64_t>(id.size())).c_str(), stdout);
    return 0;
  }
  std::fputs("usage: identity_probe session|vir_key|log_id KEY\n", stderr);
  return 2;
}

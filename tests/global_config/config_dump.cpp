// Prints the configuration that the command line of this program builds, as
// one JSON object on standard output.
#include <cstdio>

#include "base/multi_inst.h"
#include "boot/startup_lookups.h"
#include "global_config/global_config.h"

int main() {
  MultiInst::Instance().Init(u"Pelrin");
  g_global_config->Init(boot::MakeStartupLookups());
  nlohmann::json j = g_global_config->ToJson();
  // Drives depend on the machine; the golden files hold the rest.
  j.erase("disk_list");
  j.erase("chosen_disk_root");
  std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

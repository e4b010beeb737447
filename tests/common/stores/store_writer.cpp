// A process that writes one local store many times, as concurrent installer
// processes do: store_writer <tag> <count>. Every save opens the store anew.
// Exits 0 when every write succeeded.
#include <cstdlib>
#include <string>

#include "common/config_table/config_table.h"
#include "common/install_state/install_state_table.h"
#include "common/stores/store_test_util.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string tag = argv[1];
  const int count = std::atoi(argv[2]);
  store_test::PrepareProcess();
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = tag + "." + std::to_string(i);
    InstallerAppInstallState own;
    own.pkgname = name;
    own.status = "paused";
    InstallerAppInstallState shared;
    shared.pkgname = "shared";
    shared.status = name;
    for (const auto* state : {&own, &shared}) {
      SqliteDatabase db;
      db.Initialize(GetInstallStatesDbPath(), kCreateInstallStatesSql);
      if (!ReplaceInstallState(db, *state)) ++failures;
    }
    config_table::ConfigTable table(GetConfigsDbPath());
    if (!table.Set({name, name, true, "side " + name})) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

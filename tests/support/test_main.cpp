// Entry point of every test binary. CTest runs each test case as its own
// process; this gives that process a private Windows environment root (and a
// private temporary folder), removed afterwards unless the test is asked to
// keep it with PELRIN_TEST_KEEP_ROOT, and the catalogue that hands the
// catalogue's events to the event sink (support/event_sink_catalogue.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/display.h"
#include "platform/named_object.h"
#include "support/event_sink_catalogue.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  // Tests look at their display from threads of their own while the kit's
  // thread shows windows on it.
  platform::EnableDisplayThreads();
  testing::InitGoogleTest(&argc, argv);
  test_support::TempDir scratch("pelrin-root");
  const auto root = scratch.path() / "winroot";
  const auto tmp = scratch.path() / "tmp";
  std::filesystem::create_directories(tmp);
  setenv("PELRIN_WINROOT", root.c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
  test_support::InstallEventSinkCatalogue();
  int rc = RUN_ALL_TESTS();
  // Named objects that killed peers left behind would stay in the shared
  // memory folder for good once the root (and its key) is gone.
  std::error_code ec;
  if (std::getenv("PELRIN_TEST_KEEP_ROOT") == nullptr &&
      std::filesystem::exists(root / "objects" / "names.key", ec)) {
    std::filesystem::remove_all(platform::ObjectFolder(), ec);
  }
  if (std::getenv("PELRIN_TEST_KEEP_ROOT") != nullptr) {
    fprintf(stderr, "environment root kept at %s\n", root.c_str());
    std::exit(rc);  // skips the TempDir destructor
  }
  return rc;
}

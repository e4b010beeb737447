// Entry point of every test binary. CTest runs each test case as its own
// process; a developer may run the binary whole. This gives the process a
// private Windows environment root (and a private temporary folder), and
// each test one of its own (support/test_isolation.h), removed afterwards
// unless the test is asked to keep it with PELRIN_TEST_KEEP_ROOT, and the
// catalogue that hands the catalogue's events to the event sink
// (support/event_sink_catalogue.h).
// In the ThreadSanitizer build a report of a program the test started fails
// the test too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/display.h"
#include "platform/named_object.h"
#include "support/event_sink_catalogue.h"
#include "support/temp_dir.h"
#include "support/test_isolation.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// The programs a test starts (the installer, the test backend, helpers of
// the test's own) inherit the sanitizer's options: their reports go to files
// "report.<pid>" in `folder` instead of their standard error, which tests
// capture or ignore, and the child's exit code alone would show the report
// only where the test checks it.
void SendChildReportsTo(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const char* old = std::getenv("TSAN_OPTIONS");
  const std::string options = (old == nullptr || *old == '\0' ? "" : std::string(old) + ":") +
                              "log_path=" + (folder / "report").string();
  setenv("TSAN_OPTIONS", options.c_str(), 1);
}

// Prints the reports the children left in `folder`; true when there were.
bool PrintChildReports(const std::filesystem::path& folder) {
  bool any = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string report = test_support::ReadFile(entry.path());
    if (report.empty()) continue;
    std::fprintf(stderr, "sanitizer report of a child process (%s):\n%s\n", entry.path().c_str(), report.c_str());
    any = true;
  }
  return any;
}
#endif

}  // namespace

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
  test_support::InstallTestIsolation(scratch.path());
#if defined(__SANITIZE_THREAD__)
  const auto child_reports = scratch.path() / "child-sanitizer";
  SendChildReportsTo(child_reports);
#endif
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_THREAD__)
  if (PrintChildReports(child_reports) && rc == 0) rc = 1;
#endif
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

// Entry point of every test binary. CTest runs each test case as its own
// process; this gives that process a private Windows environment root (and a
// private temporary folder), removed afterwards unless the test is asked to
// keep it with PELRIN_TEST_KEEP_ROOT, and the catalogue that hands the
// catalogue's events to the event sink (support/event_sink_catalogue.h).
// A binary run whole gives each case a root and temporary folder of its own
// too, and the layers' per-process state as a new process has it, so a case
// finds what it would find alone, whatever ran before it.
// In the ThreadSanitizer build a report of a program the test started fails
// the test too.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/event_sink.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "platform/display.h"
#include "support/event_sink_catalogue.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"

extern char** environ;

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

bool KeepRoots() { return std::getenv("PELRIN_TEST_KEEP_ROOT") != nullptr; }

// Named objects that killed peers left behind would stay in the shared
// memory folder for good once the roots (and their keys) are gone: those of
// every root in `folder` go with it.
void RemoveObjectsBelow(const std::filesystem::path& folder) {
  if (!KeepRoots()) test_support::RemoveNamedObjectsBelow(folder);
}

// The settings a case may change: the program's own and the temporary
// folder.
std::map<std::string, std::string> CaseSettings() {
  std::map<std::string, std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (name.starts_with("PELRIN_") || name == "TMPDIR") settings.emplace(name, text.substr(equals + 1));
  }
  return settings;
}

// A case that set a setting without ScopedSetting leaves no trace.
void RestoreSettings(const std::map<std::string, std::string>& before) {
  for (const auto& [name, value] : CaseSettings()) {
    if (before.count(name) == 0) unsetenv(name.c_str());
  }
  for (const auto& [name, value] : before) setenv(name.c_str(), value.c_str(), 1);
}

// Points the environment root and the temporary folder at `folder`.
void UseEnvironmentIn(const std::filesystem::path& folder) {
  const auto tmp = folder / "tmp";
  std::filesystem::create_directories(tmp);
  setenv("PELRIN_WINROOT", (folder / "winroot").c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
}

// Each case in a fresh environment folder below `scratch`, which it gives
// back to the process's own at its end (with every PELRIN_* setting and
// TMPDIR as the case found them), and with the per-process state of
// the layers below as the process started with it: the logger, the recorded
// events, the event sink, the report catalogue and the installation layout. A binary
// whose global environment sets up the layout for all its cases (as the
// program's start-up does) keeps it.
class FreshEnvironmentPerCase : public testing::EmptyTestEventListener {
 public:
  explicit FreshEnvironmentPerCase(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}

  void OnEnvironmentsSetUpEnd(const testing::UnitTest& /*unit*/) override {
    // Before Init the key paths are empty.
    reset_layout_ = MultiInst::Instance().GetKeyPath(0).empty();
  }

  void OnTestStart(const testing::TestInfo& /*info*/) override {
    before_ = CaseSettings();
    folder_ = scratch_ / ("case-" + std::to_string(++cases_));
    UseEnvironmentIn(folder_);
    ResetLayers();
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    // A log the case started ends with it; the next case may start its own.
    Logger::Instance().ResetForTesting();
    ResetLayers();
    RemoveObjectsBelow(folder_);
    RestoreSettings(before_);
    std::error_code ec;
    if (KeepRoots()) {
      std::fprintf(stderr, "environment root of %s.%s kept at %s\n", info.test_suite_name(), info.name(),
                   (folder_ / "winroot").c_str());
    } else {
      std::filesystem::remove_all(folder_, ec);
    }
  }

 private:
  void ResetLayers() const {
    base::ForgetRecentEventsForTesting();
    base::SetEventSink(nullptr);
    test_support::InstallEventSinkCatalogue();
    if (reset_layout_) MultiInst::Instance().ResetForTesting();
  }

  std::filesystem::path scratch_;
  bool reset_layout_ = true;
  std::filesystem::path folder_;
  std::map<std::string, std::string> before_;  // the settings as the case found them
  int cases_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Tests look at their display from threads of their own while the kit's
  // thread shows windows on it.
  platform::EnableDisplayThreads();
  testing::InitGoogleTest(&argc, argv);
  test_support::TempDir scratch("pelrin-root");
  const auto root = scratch.path() / "winroot";
  UseEnvironmentIn(scratch.path());
  test_support::InstallEventSinkCatalogue();
  testing::UnitTest::GetInstance()->listeners().Append(new FreshEnvironmentPerCase(scratch.path()));
#if defined(__SANITIZE_THREAD__)
  // Children a case runs as another user report here too: the scratch
  // folder is root's alone, this one any user may write in (as in /tmp,
  // each user's files are their own).
  test_support::SharedFolder reports_parent;
  const auto child_reports =
      (reports_parent.path().empty() ? scratch.path() : reports_parent.path()) / "child-sanitizer";
  SendChildReportsTo(child_reports);
  std::filesystem::permissions(child_reports,
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
#endif
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_THREAD__)
  if (PrintChildReports(child_reports) && rc == 0) rc = 1;
#endif
  RemoveObjectsBelow(scratch.path());
  if (KeepRoots()) {
    fprintf(stderr, "environment root kept at %s\n", root.c_str());
    std::exit(rc);  // skips the TempDir destructor
  }
  return rc;
}

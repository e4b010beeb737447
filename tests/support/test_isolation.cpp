#include "support/test_isolation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/event_sink.h"
#include "base/logger.h"
#include "platform/named_object.h"
#include "support/event_sink_catalogue.h"

extern char** environ;

namespace test_support {
namespace {

constexpr std::string_view kSettingPrefix = "PELRIN_";
constexpr char kTempSetting[] = "TMPDIR";
constexpr char kRootSetting[] = "PELRIN_WINROOT";

// The settings a test may change: the program's own and the temporary
// folder.
std::map<std::string, std::string> TestSettings() {
  std::map<std::string, std::string> settings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (name.starts_with(kSettingPrefix) || name == kTempSetting) {
      settings.emplace(name, text.substr(equals + 1));
    }
  }
  return settings;
}

void RestoreSettings(const std::map<std::string, std::string>& before) {
  for (const auto& [name, value] : TestSettings()) {
    if (before.count(name) == 0) unsetenv(name.c_str());
  }
  for (const auto& [name, value] : before) setenv(name.c_str(), value.c_str(), 1);
}

class TestIsolation : public testing::EmptyTestEventListener {
 public:
  explicit TestIsolation(std::filesystem::path scratch) : scratch_(std::move(scratch)) {}

  void OnTestStart(const testing::TestInfo& /*info*/) override {
    before_ = TestSettings();
    folder_ = scratch_ / ("test-" + std::to_string(++tests_started_));
    const auto root = folder_ / "winroot";
    const auto tmp = folder_ / "tmp";
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
    setenv(kRootSetting, root.c_str(), 1);
    setenv(kTempSetting, tmp.c_str(), 1);
  }

  void OnTestEnd(const testing::TestInfo& /*info*/) override {
    // The logger writes into the test's root until it stops.
    Logger::Instance().RearmForTesting();
    base::SetEventSink({});
    InstallEventSinkCatalogue();
    base::ClearRecentEventsForTesting();
    // Named objects that killed peers left behind would stay in the shared
    // memory folder for good once the root (and its key) is gone; the
    // folder is found through the test's root, so before it is put back.
    const bool keep = std::getenv("PELRIN_TEST_KEEP_ROOT") != nullptr;
    std::error_code ec;
    if (!keep && std::filesystem::exists(folder_ / "winroot" / "objects" / "names.key", ec)) {
      std::filesystem::remove_all(platform::ObjectFolder(), ec);
    }
    RestoreSettings(before_);
    if (keep) {
      std::fprintf(stderr, "environment root kept at %s\n", (folder_ / "winroot").c_str());
    } else {
      std::filesystem::remove_all(folder_, ec);
    }
  }

 private:
  const std::filesystem::path scratch_;
  int tests_started_ = 0;
  std::filesystem::path folder_;
  std::map<std::string, std::string> before_;
};

}  // namespace

void InstallTestIsolation(const std::filesystem::path& scratch) {
  testing::UnitTest::GetInstance()->listeners().Append(new TestIsolation(scratch));
}

}  // namespace test_support

/*
 * Checks how the tool reports an install state into the install_states table, by reading each
 * package's row back through the sqlite3 program and parsing it as JSON. Source gives a fixed
 * report source, Row reads one package's install_state, and the fixture deletes every row before
 * and after each test so rows never carry over. Together the tests cover which reported statuses
 * write a row and under which saved status, how the percent is written as text, where a
 * download-only run stores its row, and the JSON form of InstallerAppInstallState.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "common/install_state/install_state_table.h"
#include "platform/paths.h"
#include "support/temp_dir.h"
#include "tool/store_status.h"

namespace {

using nlohmann::json;

// The package's install_state as the sqlite3 program reads it; "" when the
// table or the row is missing.
std::string Row(const std::string& package) {
  const auto db = platform::ToHostPath(GetInstallStatesDbPath());
  std::string out;
  // Errors are discarded and the exit status ignored, so a missing database or table gives "" just
  // as a missing row does.
  test_support::RunCommand("sqlite3 -noheader '" + db->string() +
                               "' \"SELECT install_state FROM install_states WHERE package_name='" + package +
                               "'\" 2>/dev/null",
                           &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Wall-clock milliseconds, used as the lower bound for a saved install_utc_ms.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// With `download_only`, the row is keyed by "com.rizureve.install." plus sdk_product instead of by
// app_id, as the percent test shows.
tool::StoreStatusSource Source(bool download_only = false) {
  tool::StoreStatusSource s;
  s.engine_type = 3;
  s.download_only = download_only;
  s.sdk_product = "abc";
  s.app_id = "com.example.app";
  s.recommend_id = "rid-1";
  return s;
}

class StoreStatus : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    ForgetRows();
  }
  // The rows go with the test: the next test of the process starts with
  // none, as in an environment of its own.
  void TearDown() override { ForgetRows(); }

  // With no database file there are no rows to remove.
  static void ForgetRows() {
    const auto db = platform::ToHostPath(GetInstallStatesDbPath());
    if (!db || !std::filesystem::exists(*db)) return;
    ASSERT_EQ(test_support::RunCommand("sqlite3 '" + db->string() + "' 'DELETE FROM install_states' 2>/dev/null"), 0);
  }
};

}  // namespace

TEST_F(StoreStatus, InstallingIsKeptAsAResumablePause) {
  // "Installing" is saved as "paused" with percent "1.0", even though 37.5 was passed. The lengths
  // are kept as given. No code argument is passed, so no "code" key is written.
  tool::ReportInstallStateToStore(Source(), "Installing", 37.5f, "1", "3", "");
  const json row = json::parse(Row("com.example.app"));
  EXPECT_EQ(row.at("status"), "paused");
  EXPECT_EQ(row.at("percent"), "1.0");
  EXPECT_EQ(row.at("completedLength"), "1");
  EXPECT_EQ(row.at("totalLength"), "3");
  EXPECT_EQ(row.at("engineProgress"), true);
  EXPECT_EQ(row.at("installing_market"), true);
  EXPECT_EQ(row.at("notify_source"), 2);
  EXPECT_EQ(row.at("recommend_id"), "rid-1");
  EXPECT_EQ(row.at("source"), "abc");
  EXPECT_EQ(row.at("listening_source"), json::array({"abc"}));
  EXPECT_EQ(row.at("engine_type"), 3);
  EXPECT_EQ(row.at("gameType"), 0);
  EXPECT_FALSE(row.contains("code"));
  EXPECT_FALSE(row.contains("install_utc_ms"));
}

TEST_F(StoreStatus, EachStatusLeavesItsRowOrNone) {
  struct Case {
    const char* status;
    const char* saved;  // nullptr: the earlier row stays
    bool installed_time;
  } cases[] = {
      {"paused", "paused", false},          {"active", "paused", false},
      {"complete", "paused", false},        {"error", "paused", false},
      {"BeginInstall", "paused", false},    {"InstallError", "paused", false},
      {"UnInstalling", "paused", false},    {"Installed", "Installed", true},
      {"BeginLaunch", "Installed", true},   {"NoNeedUpdate", "Installed", true},
      {"NeedUpdate", "Installed", true},    {"INIT", nullptr, false},
      {"waiting", nullptr, false},          {"removed", nullptr, false},
      {"EndUninstall", nullptr, false},     {"SomethingNew", nullptr, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    tool::StoreStatusSource source = Source();
    // Each case gets its own package, so earlier rows cannot affect a later case.
    source.app_id = "pkg." + std::to_string(n++);
    // A seeded paused row at 12.5, which shows up as "12.500000". A status that writes nothing
    // leaves this row as it is.
    tool::ReportInstallStateToStore(source, "paused", 12.5f, "", "", "");
    const std::uint64_t before = NowMs();
    // The seventh argument, 9, is saved as "code" whenever the row is rewritten.
    tool::ReportInstallStateToStore(source, c.status, 50.5f, "", "", "", 9);
    const json row = json::parse(Row(source.app_id));
    if (c.saved == nullptr) {
      EXPECT_EQ(row.at("percent"), "12.500000") << c.status << ": the earlier row stays";
      EXPECT_FALSE(row.contains("code")) << c.status;
      continue;
    }
    EXPECT_EQ(row.at("status"), c.saved) << c.status;
    EXPECT_EQ(row.at("code"), 9) << c.status;
    EXPECT_EQ(row.contains("install_utc_ms"), c.installed_time) << c.status;
    if (c.installed_time) {
      // install_utc_ms is taken at or after `before`, so it is the time of this call.
      EXPECT_GE(row.at("install_utc_ms").get<std::uint64_t>(), before) << c.status;
    }
  }
}

TEST_F(StoreStatus, PercentTextAndDownloadOnlyPackage) {
  // A percent of 0 is written as empty text, while 1.0 becomes "1.000000", with six decimals.
  tool::ReportInstallStateToStore(Source(true), "paused", 0.0f, "", "", "");
  const json zero = json::parse(Row("com.rizureve.install.abc"));
  EXPECT_EQ(zero.at("percent"), "");
  EXPECT_EQ(zero.at("pkgname"), "com.rizureve.install.abc");
  tool::ReportInstallStateToStore(Source(true), "paused", 1.0f, "", "", "");
  EXPECT_EQ(json::parse(Row("com.rizureve.install.abc")).at("percent"), "1.000000");
  // The download-only run wrote nothing under its app_id.
  EXPECT_EQ(Row("com.example.app"), "") << "a download-only run stands for its own package";
}

TEST_F(StoreStatus, FinalPercentAndSaveForms) {
  InstallerAppInstallState s;
  for (const char* status : {"complete", "BeginInstall", "Installing", "Installed", "InstallError", "BeginLaunch",
                             "CompleteLaunch", "LaunchError"}) {
    s.status = status;
    s.percent = "37.500000";
    // Each of these eight statuses has its percent forced to "1.0".
    tool::FixPercentForFinalStatus(s);
    EXPECT_EQ(s.percent, "1.0") << status;
  }
  // These statuses keep their percent unchanged.
  for (const char* status : {"active", "paused", "error", "INIT"}) {
    s.status = status;
    s.percent = "37.500000";
    tool::FixPercentForFinalStatus(s);
    EXPECT_EQ(s.percent, "37.500000") << status;
  }
  s.status = "installed";
  // Lower-case "installed" does not match "Installed", so false is returned.
  EXPECT_FALSE(tool::NormalizeStatusForSave(s)) << "statuses compare exactly";
}

TEST(InstallerAppInstallStateJson, RoundTripKeepsTheAlwaysWrittenKeys) {
  const json in = {{"pkgname", "p"},           {"actualPkgname", "p"}, {"percent", ""},
                   {"status", "active"},       {"completedLength", ""}, {"totalLength", ""},
                   {"downloadSpeed", ""},      {"engineProgress", false},
                   {"progress_info", {{"percent", 0.5}, {"completed_length", 1}, {"total_length", 2},
                                      {"download_speed", 3}}},
                   {"engine_name", nullptr}};
  // A null engine_name reads as an empty optional and is left out when written back.
  const auto state = in.get<InstallerAppInstallState>();
  EXPECT_FALSE(state.engine_name);
  ASSERT_TRUE(state.progress_info);
  EXPECT_EQ(state.progress_info->total_length, 2u);
  const json out = state;
  // gameType and installing_market are written with their defaults even though the input lacks
  // them.
  EXPECT_EQ(out.at("gameType"), 0);
  EXPECT_EQ(out.at("installing_market"), false);
  EXPECT_FALSE(out.contains("engine_name"));
  // Keys in byte order, compact.
  EXPECT_EQ(out.dump().rfind("{\"actualPkgname\":\"p\",\"completedLength\":\"\",\"downloadSpeed\":\"\"", 0), 0u) << out.dump();
  json missing = in;
  missing.erase("downloadSpeed");
  // A missing key throws, and so does a number where text is expected.
  EXPECT_THROW(missing.get<InstallerAppInstallState>(), json::exception);
  json mistyped = in;
  mistyped["totalLength"] = 5;
  EXPECT_THROW(mistyped.get<InstallerAppInstallState>(), json::exception);
}

/*
 * Checks that report::StoreVireloConfig decides what VireloClient::config() and the report log
 * switches show, and that VireloClient hands out one session GUID and one process name per
 * process. Each fixture case stores a configuration built by InstallerConfig and reads it back.
 * TearDown resets the stored configuration and the switches, so every case starts from the empty
 * state that EmptyBeforeTheSdkStarts checks.
 */
#include "report/virelo_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "report/virelo_client.h"
#include "support/temp_dir.h"

namespace {

::VireloConfig InstallerConfig(bool debug) {
  ::VireloConfig config;
  // Normal mode must keep this key and db_dir exactly as given; debug mode replaces the key.
  config.app_key = "K7BR5PG6WGU0MJ2V";
  config.upload_mode = 1;
  config.debug = debug;
  config.db_dir = "C:\\data";
  config.use_storage = true;
  config.uninit_wait_ms = 2000;
  return config;
}

// The stored configuration and the log's switches are the process's: each
// case leaves them as a new process has them. (The suite's name hides the
// record's here: it is written ::VireloConfig.)
class StoredConfigForgottenAfterEachCase : public testing::Test {
 protected:
  void TearDown() override { report::ResetVireloConfigForTesting(); }
};
using VireloConfig = StoredConfigForgottenAfterEachCase;

TEST_F(VireloConfig, EmptyBeforeTheSdkStarts) {
  const auto& config = VireloClient::config();
  EXPECT_EQ(config.app_key, "");
  EXPECT_EQ(config.upload_mode, 0);
  EXPECT_FALSE(config.use_storage);
  EXPECT_EQ(config.uninit_wait_ms, 0);
  EXPECT_FALSE(report::g_virelo_log_off);
  EXPECT_EQ(report::g_virelo_min_log_level, 0);
}

TEST_F(VireloConfig, DebugModeUsesTheDebugKeyAndKeepsTheLog) {
  report::StoreVireloConfig(InstallerConfig(true));
  // With debug on and no PELRIN_ANALYTICS_DEBUG_APP_KEY set, the key passed in is replaced by this
  // built-in one, while the other fields, such as uninit_wait_ms, pass through unchanged.
  EXPECT_EQ(VireloClient::config().app_key, "H3PH3CCX7MD5WE1O");
  EXPECT_EQ(VireloClient::config().uninit_wait_ms, 2000);
  EXPECT_FALSE(report::g_virelo_log_off);
}

TEST_F(VireloConfig, DebugKeyIsASetting) {
  // When debug is on, this environment setting wins over the built-in debug key.
  ASSERT_EQ(setenv("PELRIN_ANALYTICS_DEBUG_APP_KEY", "ZZZZ0000ZZZZ0000", 1), 0);
  report::StoreVireloConfig(InstallerConfig(true));
  EXPECT_EQ(VireloClient::config().app_key, "ZZZZ0000ZZZZ0000");
}

TEST_F(VireloConfig, NormalModeKeepsTheKeyAndSilencesTheLog) {
  report::StoreVireloConfig(InstallerConfig(false));
  EXPECT_EQ(VireloClient::config().app_key, "K7BR5PG6WGU0MJ2V");
  EXPECT_EQ(VireloClient::config().db_dir, "C:\\data");
  EXPECT_TRUE(report::g_virelo_log_off);
}

TEST(ProcessIdentities, SessionIdIsOneGuidPerProcess) {
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &VireloClient::VireloSessionId(); });
  }
  for (auto& t : threads) t.join();
  // All eight threads must get the same object, not just equal text, so the id is built once and
  // shared.
  for (const auto* id : seen) EXPECT_EQ(id, seen[0]);
  const std::string id = *seen[0];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"))) << id;

  // Another process has another one.
  std::set<std::string> ids{id};
  // This process's id plus two probe runs must leave three distinct entries; any repeat would
  // shrink the set.
  for (int run = 0; run < 2; ++run) {
    std::string out;
    ASSERT_EQ(test_support::RunCommand(std::string("'") + PELRIN_IDENTITY_PROBE + "' session", &out), 0);
    ids.insert(out);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST(ProcessIdentities, ProcessNameIsTheExecutablesFileName) {
  EXPECT_EQ(VireloClient::GetProcessName(), "report_utils_tests");
  EXPECT_EQ(&VireloClient::GetProcessName(), &VireloClient::GetProcessName());
}

}  // namespace

/*
 * Runs the config_dump program as a child process with fixed command lines and compares the JSON
 * it prints with golden files. Each run mounts its own D: and E: drives and points the backend at
 * a port that refuses connections, so the result does not rest on the network. The second case
 * compares data_dir and component_dir only by their ending, since their start follows the
 * machine's recommended drive.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/env_root.h"
#include "support/scoped_drive.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs the dump program with `arguments` (shell words) against a backend
// that refuses connections, with drives D: and E: of its own.
nlohmann::json Dump(const std::string& arguments) {
  const test_support::ScopedDrive d('d');
  const test_support::ScopedDrive e('e');
  setenv("PELRIN_BACKEND_URL", "https://127.0.0.1:1", 1);
  std::string out;
  EXPECT_EQ(test_support::RunCommand(std::string(CONFIG_DUMP) + " " + arguments, &out), 0);
  return nlohmann::json::parse(out);
}

nlohmann::json Golden(const char* name) {
  return nlohmann::json::parse(test_support::ReadFile(fs::path(GOLDEN_DIR) / name));
}

TEST(ConfigDump, DirectoriesSourceMergeAndChannel) {
  const nlohmann::json got = Dump(
      R"(--install-directory 'D:\Apps' --install-path 'E:\Tools' --from-source '{"report_info":{"a":1}}' --force-channel 123)");
  EXPECT_EQ(got, Golden("directories_merge_channel.json")) << got.dump(2);
}

TEST(ConfigDump, FlagsAndPositions) {
  const nlohmann::json got = Dump(
      "--mode=2 --client-type abc --check-environment 0 --app-install-mode 1 --window-top 0 --from 9 "
      "--use-outer-resource 2 --install-directory 'E:/games/' --install-path= --pseudo-protocol "
      "'kivoral://app/x?rid=42' --unknown value --full-install 3");
  nlohmann::json expected = Golden("flags_positions.json");
  // The default data folder follows the recommended drive of the machine.
  for (const char* key : {"data_dir", "component_dir"}) {
    EXPECT_TRUE(got.at(key).get<std::string>().ends_with(expected.at(key).get<std::string>())) << key;
    // Each key is dropped from the expected side after its suffix check and from the got side
    // below, so the rest can be compared whole.
    expected.erase(key);
  }
  nlohmann::json rest = got;
  rest.erase("data_dir");
  rest.erase("component_dir");
  EXPECT_EQ(rest, expected) << got.dump(2);
}

}  // namespace

/*
 * Runs the external writer program twice at once, as two processes, against the install-state and
 * config stores. Each round first removes both stores, so the writers also collide while creating
 * the files. Afterwards the row counts show that no write was lost, and the last config record of
 * writer b must still carry its side data.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/config_table/config_table.h"
#include "common/install_state/install_state_table.h"
#include "common/stores/store_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Removes the store file and its -wal and -shm files, so each round starts with no store at all.
void RemoveStoreFiles(const WString& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = store_test::Host(path);
    p += suffix;
    fs::remove(p);
  }
}

}  // namespace

// Both writers start on a store file that does not exist yet, so they also
// meet while creating it and switching it to write-ahead logging.
TEST(StoresAcrossProcesses, TwoWritersAtOnceLoseNothing) {
  store_test::PrepareProcess();
  constexpr int kRounds = 3;
  constexpr int kWritesPerProcess = 6;
  const std::string writer = STORE_WRITER_PATH;
  const std::string n = std::to_string(kWritesPerProcess);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    RemoveStoreFiles(GetInstallStatesDbPath());
    RemoveStoreFiles(GetConfigsDbPath());
    // Starts writer a in the background and writer b in the foreground. The shell's exit status is
    // non-zero if either writer failed.
    const std::string command = "'" + writer + "' a " + n + " & p=$!; '" + writer + "' b " + n +
                                "; r=$?; wait $p; exit $(( r | $? ))";
    ASSERT_EQ(test_support::RunCommand(command), 0);
    // The expected counts are what two writers of six writes each must leave: 2 × 6 + 1 = 13
    // install rows and 12 config rows.
    EXPECT_EQ(store_test::CountRows(GetInstallStatesDbPath(), "install_states"),
              2 * kWritesPerProcess + 1);
    EXPECT_EQ(store_test::CountRows(GetConfigsDbPath(), "configs"), 2 * kWritesPerProcess);
    config_table::ConfigTable table(GetConfigsDbPath());
    auto last = table.Get("b." + std::to_string(kWritesPerProcess - 1));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->json_data, "side b." + std::to_string(kWritesPerProcess - 1));
  }
}

/*
 * Checks SqliteDatabase::Initialize. It creates missing folders and the file, sets journal_mode
 * WAL, synchronous 2 and busy_timeout 5000, and runs the creation statement, logging one line when
 * it creates a new file. A failure is reported once per site, across instances, paths and threads.
 * When the store file exists, a failure also copies it and its -wal file into the logs folder as
 * <name>.log, over any older copy. When the path is a folder, nothing is copied.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/pure_c++/sqlite/core/sqlite_database.h"
#include "common/stores/store_test_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using store_test::FailureCopyFolder;
using store_test::Host;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {
// IF NOT EXISTS lets the same statement run again on an existing file without error.
const char kCreate[] = "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, x TEXT)";
}

TEST(SqliteDatabase, CreatesMissingFoldersAndFileWithItsPragmas) {
  store_test::StartLog();
  // Neither folder a nor b exists beforehand.
  const WString path = u"C:\\StoreTest\\a\\b\\t.db";
  SqliteDatabase db;
  db.Initialize(path, kCreate);
  ASSERT_TRUE(db.connection());
  EXPECT_EQ(db.path(), path);
  EXPECT_TRUE(fs::is_regular_file(Host(path)));
  SQLite::Database& c = *db.connection();
  EXPECT_EQ(c.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(c.execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
  EXPECT_EQ(c.execAndGet("PRAGMA busy_timeout").getInt(), 5000);
  EXPECT_TRUE(c.tableExists("t"));

  SqliteDatabase reopened;  // an existing file is opened without the creation line
  reopened.Initialize(path, kCreate);
  EXPECT_TRUE(reopened.connection());
  EXPECT_THAT(store_test::StopAndReadStoreLogLines(),
              ElementsAre(HasSubstr("DB file not exist, creating: C:\\StoreTest\\a\\b\\t.db")));
}

TEST(SqliteDatabase, FolderPathReportsOpenAndNullOnceAndCopiesNothing) {
  store_test::StartLog();
  // Folders are made at both paths, so neither can be opened as a file.
  const WString folder = u"C:\\StoreTest\\folder.db";
  const WString other = u"C:\\StoreTest\\other.db";
  fs::create_directories(Host(folder));
  fs::create_directories(Host(other));
  SqliteDatabase db;
  db.Initialize(folder, kCreate);
  EXPECT_FALSE(db.connection());
  EXPECT_FALSE(db.Exec(kCreate));
  // The same sites failing again, on the same or another path, stay silent.
  SqliteDatabase second;
  second.Initialize(other, kCreate);
  EXPECT_FALSE(second.connection());

  const auto lines = store_test::StopAndReadStoreLogLines();
  // Only two lines appear, each with an empty db_name: the open, and the creation statement. The
  // second instance, on another path, adds nothing.
  EXPECT_THAT(lines, ElementsAre(HasSubstr("DB error: db_name:, operation:6, err_msg:"),
                                 HasSubstr(std::string("DB error: db_name:, operation:1, err_msg:db "
                                                       "is null., sql:") +
                                           kCreate + ".")));
  // A failure on a folder path leaves no copy, not even the logs folder.
  EXPECT_FALSE(fs::exists(FailureCopyFolder()));
}

TEST(SqliteDatabase, FailureOnExistingFileLeavesCompleteCopy) {
  store_test::StartLog();
  const WString path = u"C:\\StoreTest\\Configs.db";
  SqliteDatabase db;
  db.Initialize(path, kCreate);
  ASSERT_TRUE(db.connection());
  // Committed, but still only in the write-ahead log while the connection is open.
  db.connection()->exec("INSERT INTO t(x) VALUES('kept')");
  ASSERT_TRUE(fs::exists(Host(path + u"-wal")));
  // An older copy is placed first, so the check below shows the new copy replaces it.
  test_support::WriteFile(FailureCopyFolder() / "Configs.db.log", "an older copy");

  SqliteDatabase failing;
  // The broken creation statement makes Initialize fail on an existing file, which triggers the
  // copy.
  failing.Initialize(path, "CREATE TABLE broken(");
  EXPECT_FALSE(failing.connection());

  const fs::path copy = FailureCopyFolder() / "Configs.db.log";
  ASSERT_TRUE(fs::is_regular_file(copy));
  EXPECT_TRUE(fs::is_regular_file(FailureCopyFolder() / "Configs.db.log-wal"));
  {
    // Opening the copy, with its -wal file beside it, finds the committed row. So the copy holds
    // the write-ahead log's contents too.
    SQLite::Database copied(copy.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(copied.execAndGet("SELECT x FROM t").getString(), "kept");
  }
  EXPECT_THAT(store_test::StopAndReadStoreLogLines(),
              ElementsAre(HasSubstr("DB file not exist"),
                          HasSubstr("DB error: db_name:Configs.db, operation:1, err_msg:")));
}

// Eight threads fail at the same sites at once, and each site must still report exactly once.
TEST(SqliteDatabase, ThreadsFailingAtOneSiteMakeOneReport) {
  store_test::StartLog();
  const WString folder = u"C:\\StoreTest\\busy.db";
  fs::create_directories(Host(folder));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      SqliteDatabase db;
      db.Initialize(folder, kCreate);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = store_test::StopAndReadStoreLogLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("operation:6") != l.npos; }),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("operation:1") != l.npos; }),
            1);
}

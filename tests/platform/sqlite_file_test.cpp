/*
 * Checks that PrepareSqliteFile creates a missing database file and its parent folders with mode
 * 0600, reports through its out-parameter whether the file was already there, and maps failures to
 * Windows-style codes. It also checks that ApplySqliteSettings on an open connection sets WAL
 * journaling, FULL sync and the given busy timeout, and empties the message.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "platform/sqlite_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(SqliteFile, IsCreatedOwnerOnlyWithItsFoldersAndOpensInWalMode) {
  test_support::TempDir tmp;
  const fs::path file = tmp.path() / "a" / "b" / "store.db";
  bool existed = true;
  ASSERT_EQ(platform::PrepareSqliteFile(file, &existed), platform::ERROR_SUCCESS);
  EXPECT_FALSE(existed);
  // Masking with perms::all drops set-id and sticky bits, so only the rwx bits are compared with
  // 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A second call on the same path succeeds and flips the flag to true.
  ASSERT_EQ(platform::PrepareSqliteFile(file, &existed), platform::ERROR_SUCCESS);
  EXPECT_TRUE(existed);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Seeded with text so the check below proves a successful call clears the message.
  std::string message = "untouched";
  EXPECT_EQ(platform::ApplySqliteSettings(db, 1234, &message), SQLITE_OK);
  EXPECT_EQ(message, "");
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    std::string value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return value;
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "2");  // FULL
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "1234");
  sqlite3_close(db);
}

TEST(SqliteFile, AFileThatCannotBeCreatedSaysWhy) {
  test_support::TempDir tmp;
  // A regular file where a folder is needed makes creating the parent folders fail.
  test_support::WriteFile(tmp.path() / "not-a-folder", "x");
  bool existed = true;
  EXPECT_EQ(platform::PrepareSqliteFile(tmp.path() / "not-a-folder" / "x.db", &existed),
            platform::ERROR_PATH_NOT_FOUND);
  // An empty path is reported as a bad name rather than a missing path.
  EXPECT_EQ(platform::PrepareSqliteFile(fs::path(), &existed), platform::ERROR_INVALID_NAME);
}

}  // namespace

/*
 * Checks ConfigTable, a key-value store kept in the configs table of an SQLite file. Set replaces
 * the whole row of its key, Get returns a ConfigRecord or nothing, and Delete removes a row. Each
 * test starts log capture in SetUp, then reads rows through a second, direct connection to check
 * what reached the file. For encrypted records, json_data is stored as base64 XXTEA cipher keyed
 * by the device id, and Get hands it back in plain text. Failures show up as "DB error" log lines,
 * and each failing site reports only once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/xxtea.h"
#include "common/config_table/config_table.h"
#include "common/stores/store_test_util.h"
#include "base/device_id.h"

namespace fs = std::filesystem;
using config_table::ConfigTable;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Lets gtest print a ConfigRecord field by field when an EXPECT_EQ on records fails.
void PrintTo(const ConfigRecord& r, std::ostream* os) {
  *os << "{key=" << testing::PrintToString(r.key) << " value=" << testing::PrintToString(r.value)
      << " encrypt=" << r.encrypt << " json_data=" << testing::PrintToString(r.json_data) << "}";
}

namespace {

class ConfigTableTest : public testing::Test {
 protected:
  void SetUp() override {
    store_test::StartLog();
    // Each test resolves the store's path anew after StartLog, so the path follows the process
    // state StartLog sets up.
    path_ = GetConfigsDbPath();
  }
  // Only the lines of failures; the creation line of the file is expected.
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> errors;
    for (auto& l : store_test::StopAndReadStoreLogLines()) {
      if (l.find("DB error") != l.npos) errors.push_back(l);
    }
    return errors;
  }
  // Reads the row's id over a separate connection, returning -1 when the key has no row. Comparing
  // ids shows whether a Set kept the old row or replaced it.
  std::int64_t RowId(const std::string& key) {
    auto db = store_test::OpenDirect(path_);
    SQLite::Statement s(db, "SELECT id FROM configs WHERE key=?");
    s.bind(1, key);
    return s.executeStep() ? s.getColumn(0).getInt64() : -1;
  }
  WString path_;
};

}  // namespace

TEST_F(ConfigTableTest, LivesInTheDataFolderDb) {
  // The path is a Windows-style path; Host maps it to the real file checked below.
  EXPECT_THAT(platform::ToUtf8(path_), testing::EndsWith("\\db\\Configs.db"));
  ConfigTable table(path_);
  EXPECT_TRUE(table.connection());
  EXPECT_TRUE(fs::is_regular_file(store_test::Host(path_)));
}

TEST_F(ConfigTableTest, SetReplacesTheRowOfItsKey) {
  ConfigTable table(path_);
  ASSERT_TRUE(table.Set({"kivoral.pkg.fetcher.cache.app_detail", "v1", false, "j1"}));
  const auto first_id = RowId("kivoral.pkg.fetcher.cache.app_detail");
  ASSERT_TRUE(table.Set({"kivoral.pkg.fetcher.cache.app_detail", "v2", false, ""}));
  EXPECT_EQ(store_test::CountRows(path_, "configs"), 1);
  // The id changes, so Set deletes the old row and inserts a new one rather than updating it in
  // place; the single row count confirms no duplicate is left.
  EXPECT_NE(RowId("kivoral.pkg.fetcher.cache.app_detail"), first_id);
  EXPECT_EQ(table.Get("kivoral.pkg.fetcher.cache.app_detail"),
            (ConfigRecord{"kivoral.pkg.fetcher.cache.app_detail", "v2", false, ""}));

  // An empty key can be stored but is never looked up or deleted.
  ASSERT_TRUE(table.Set({"", "empty key", false, ""}));
  EXPECT_EQ(store_test::CountRows(path_, "configs"), 2);
  EXPECT_FALSE(table.Get(""));
  table.Delete("");
  EXPECT_EQ(store_test::CountRows(path_, "configs"), 2);

  table.Delete("kivoral.pkg.fetcher.cache.app_detail");
  // Deleting a key that has no row is silent, as the empty error list at the end shows.
  table.Delete("no such key");
  EXPECT_FALSE(table.Get("kivoral.pkg.fetcher.cache.app_detail"));
  EXPECT_FALSE(table.Get("no such key"));
  EXPECT_THAT(ErrorLines(), IsEmpty());
}

TEST_F(ConfigTableTest, ValuesAreBoundNotSpliced) {
  ConfigTable table(path_);
  // The key contains SQL text. The value's explicit length of 25 keeps the embedded NUL and the "
  // inside" that follows it.
  const std::string key = "k'); DROP TABLE configs; --";
  const std::string value = std::string("quote ' and zero \0 inside", 25);
  ASSERT_TRUE(table.Set({key, value, false, "x"}));
  auto record = table.Get(key);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value, value);
  // A single row, and a value read back byte for byte, show the key's SQL text never ran as a
  // statement.
  EXPECT_EQ(store_test::CountRows(path_, "configs"), 1);
}

TEST_F(ConfigTableTest, EncryptedSideDataIsBase64InTheFileAndPlainInMemory) {
  ConfigTable table(path_);
  const std::string plain = R"({"detail":"ünïcode","n":1})";
  ASSERT_TRUE(table.Set({"secret", "value", true, plain}));

  auto db = store_test::OpenDirect(path_);
  SQLite::Statement s(db, "SELECT encrypt, json_data FROM configs WHERE key='secret'");
  ASSERT_TRUE(s.executeStep());
  EXPECT_EQ(s.getColumn(0).getInt(), 1);
  const std::string stored = s.getColumn(1).getString();
  EXPECT_NE(stored, plain);
  ASSERT_FALSE(stored.empty());
  // These checks test the base64 shape: the length is a multiple of 4, at most two '=' pad the
  // end, and everything before them is in the base64 alphabet.
  EXPECT_EQ(stored.size() % 4, 0u);
  const std::string body = stored.substr(0, stored.find_last_not_of('=') + 1);
  EXPECT_LE(stored.size() - body.size(), 2u) << stored;
  EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos)
      << stored;
  // Decrypting with the device id restores the non-ASCII JSON exactly.
  EXPECT_EQ(XxteaDecryptBase64(base::DeviceId(), stored), plain);

  EXPECT_EQ(table.Get("secret"), (ConfigRecord{"secret", "value", true, plain}));
}

// Rows are written directly, bypassing Set. Get must return each with its value kept, encrypt read
// as true for any non-zero flag such as 7, and json_data empty whenever it does not decipher. None
// of this may log an error.
TEST_F(ConfigTableTest, SideDataThatDoesNotDecipherReadsAsEmpty) {
  ConfigTable table(path_);
  // A cipher made with a different key, so it decodes as base64 yet does not decipher under this
  // device's id.
  const std::string other_key_cipher = XxteaEncryptBase64("another-device-id-000000000000000", "hello");
  struct Case {
    const char* key;
    int encrypt;
    std::string stored;
  } cases[] = {
      {"length not a multiple of 4", 1, "abcde"},
      {"not base64 at all", 1, "!!!!????"},
      {"too short for the cipher", 1, "QUJDRA=="},
      {"another device's cipher", 1, other_key_cipher},
      {"empty", 1, ""},
      {"any non-zero flag", 7, "abc"},
  };
  {
    // The direct connection lives only inside this block, so it is closed before the table reads
    // the rows.
    auto db = store_test::OpenDirect(path_);
    for (const auto& c : cases) {
      SQLite::Statement s(db, "INSERT INTO configs(key,value,encrypt,json_data) VALUES(?,?,?,?)");
      s.bind(1, c.key);
      s.bind(2, "kept");
      s.bind(3, c.encrypt);
      s.bind(4, c.stored);
      s.exec();
    }
  }
  for (const auto& c : cases) {
    auto record = table.Get(c.key);
    ASSERT_TRUE(record) << c.key;
    EXPECT_EQ(*record, (ConfigRecord{c.key, "kept", true, ""})) << c.key;
  }
  EXPECT_THAT(ErrorLines(), IsEmpty());
}

// Four threads each Set and read back 20 keys on one ConfigTable, encrypting every even one. That
// must leave 4 × 20 = 80 rows and no error lines.
TEST_F(ConfigTableTest, ThreadsShareOneTable) {
  ConfigTable table(path_);
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < kKeysPerThread; ++i) {
        const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
        EXPECT_TRUE(table.Set({key, key, i % 2 == 0, "side " + key}));
        auto back = table.Get(key);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->json_data, "side " + key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_test::CountRows(path_, "configs"), kThreads * kKeysPerThread);
  EXPECT_THAT(ErrorLines(), IsEmpty());
}

// The path is a folder, so opening fails. Two rounds of Set, Get and Delete must all fail, yet the
// log holds exactly five lines: the open, table creation, REPLACE, SELECT and DELETE. The second
// round adds nothing.
TEST(ConfigTableClosed, EveryOperationFailsAndEachReportsNullOnce) {
  store_test::StartLog();
  const WString folder = GetConfigsDbPath();
  fs::create_directories(store_test::Host(folder));
  ConfigTable table(folder);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    EXPECT_FALSE(table.Get("k"));
    table.Delete("k");
  }
  EXPECT_THAT(
      store_test::StopAndReadStoreLogLines(),
      ElementsAre(HasSubstr("operation:6"), HasSubstr("operation:1, err_msg:db is null."),
                  HasSubstr("operation:2, err_msg:db is null., sql:REPLACE INTO configs "
                            "(key,value,encrypt,json_data) VALUES (?,?,?,?)."),
                  HasSubstr("operation:7, err_msg:db is null., sql:SELECT * FROM configs where key=?."),
                  HasSubstr("operation:4, err_msg:db is null., sql:DELETE FROM configs where key=?.")));
}

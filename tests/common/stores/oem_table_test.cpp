/*
 * Checks OemTable, which keeps one ClientUpdateInfo per channel number in OTable.db. Each
 * channel's row lives in a ConfigTable under kKeyPrefix followed by the channel in decimal, stored
 * as plain compact JSON. The tests open a ConfigTable on the same file to see or plant raw rows.
 * Unreadable rows read as misses and are left in place. Deleting touches only the given channel,
 * and an opening failure is reported under OTable.db and leaves a copy of the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/config_table/config_table.h"
#include "common/oem/oem_table.h"
#include "common/pure_c++/sqlite/core/db_path.h"
#include "common/stores/store_test_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using data::ClientUpdateInfo;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Prefix of every OemTable row key; the channel number is appended in decimal.
constexpr char kKeyPrefix[] = "oem.channel.client_update_info.";

class OemTableTest : public testing::Test {
 protected:
  void SetUp() override {
    store_test::StartLog();
    // The file OemTable opens, so the raw ConfigTable readers below look at the same rows.
    path_ = GetDbFilePath(u"OTable.db");
  }
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> errors;
    for (auto& l : store_test::StopAndReadStoreLogLines()) {
      if (l.find("DB error") != l.npos) errors.push_back(l);
    }
    return errors;
  }
  WString path_;
};

}  // namespace

TEST_F(OemTableTest, RoundTripKeepsTheRecord) {
  struct Case {
    const char* what;
    ClientUpdateInfo info;
    const char* stored;  // the row's value, when it is worth pinning down
  } cases[] = {
      {"no exp_id, no components", {"1.2.0", std::nullopt, {}},
       R"({"components":[],"version":"1.2.0"})"},
      {"full list",
       {"5.0.1", "exp-42",
        {{18446744073709551615ull, 1, "Pelrin", "https://h/p.7z", "AA", "5.0"},
         {3, -2, "Kivoral-b_1.0", "https://h/组件.7z", "BB", "1"}}},
       R"({"components":[{"md5":"AA","name":"Pelrin","size":18446744073709551615,"type":1,)"
       R"("url":"https://h/p.7z","version":"5.0"},{"md5":"BB","name":"Kivoral-b_1.0","size":3,"type":-2,)"
       R"("url":"https://h/组件.7z","version":"1"}],"exp_id":"exp-42","version":"5.0.1"})"},
  };
  oem::OemTable table;
  // Each case gets its own channel, starting at 700, so no case overwrites another.
  std::uint64_t channel = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table.Set(channel, c.info);
    EXPECT_EQ(table.Get(channel), c.info);
    auto raw = config_table::ConfigTable(path_).Get(kKeyPrefix + std::to_string(channel));
    ASSERT_TRUE(raw);
    // The stored value is compact JSON with sorted keys. Non-ASCII text in a URL is kept as raw
    // UTF-8.
    EXPECT_EQ(raw->value, c.stored);
    // OemTable rows are never encrypted and carry no side data.
    EXPECT_FALSE(raw->encrypt);
    EXPECT_EQ(raw->json_data, "");
    ++channel;
  }
  EXPECT_THAT(ErrorLines(), IsEmpty());
}

TEST_F(OemTableTest, KeyCarriesTheChannelInDecimal) {
  oem::OemTable table;
  const ClientUpdateInfo zero{"0", std::nullopt, {}};
  const ClientUpdateInfo max{"max", std::nullopt, {}};
  table.Set(0, zero);
  // 18446744073709551615 is the largest channel. Its key ends in all twenty digits, as the lookup
  // below shows.
  table.Set(18446744073709551615ull, max);
  config_table::ConfigTable raw(path_);
  ASSERT_TRUE(raw.Get("oem.channel.client_update_info.0"));
  auto row = raw.Get("oem.channel.client_update_info.18446744073709551615");
  ASSERT_TRUE(row);
  EXPECT_EQ(ParseClientUpdateInfo(row->value), max);
  EXPECT_EQ(table.Get(0), zero);
  EXPECT_EQ(table.Get(18446744073709551615ull), max);
  // Channel 1 was never set, so the lookup is a miss.
  EXPECT_FALSE(table.Get(1));
}

// Text that is not JSON, a list without components, a numeric exp_id and a component missing keys
// all read as misses. A list with a null exp_id reads.
TEST_F(OemTableTest, UnreadableRowsAreMissesAndStay) {
  struct Case {
    const char* stored;
    bool readable;
  } cases[] = {
      {"not json", false},
      {R"({"version":"1"})", false},
      {R"({"version":"1","components":[],"exp_id":5})", false},
      {R"({"version":"1","components":[{"size":1}]})", false},
      {R"({"version":"1","components":[],"exp_id":null})", true},
  };
  oem::OemTable table;
  config_table::ConfigTable raw(path_);
  std::uint64_t channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string key = kKeyPrefix + std::to_string(channel);
    ASSERT_TRUE(raw.Set({key, c.stored, false, ""}));
    auto got = table.Get(channel);
    EXPECT_EQ(got.has_value(), c.readable);
    if (got) {
      EXPECT_FALSE(got->exp_id);
    }
    // A failed read does not delete the row.
    EXPECT_TRUE(raw.Get(key));
    ++channel;
  }
}

TEST_F(OemTableTest, DeleteTouchesOnlyItsChannel) {
  oem::OemTable table;
  table.Set(1, {"1", std::nullopt, {}});
  table.Set(2, {"2", std::nullopt, {}});
  table.Delete(1);
  table.Delete(99);  // no row: nothing happens, nothing is reported
  EXPECT_FALSE(table.Get(1));
  EXPECT_TRUE(table.Get(2));
  EXPECT_THAT(ErrorLines(), IsEmpty());
}

TEST_F(OemTableTest, FailureNamesAndCopiesOTableDb) {
  // The file holds text that is not a database, so opening fails. A Get then reports that there is
  // no connection, and the copy in the logs folder matches the original byte for byte.
  test_support::WriteFile(store_test::Host(path_), "this is not a database file at all......");
  oem::OemTable table;
  EXPECT_FALSE(table.connection());
  EXPECT_FALSE(table.Get(5));
  EXPECT_THAT(ErrorLines(),
              ElementsAre(HasSubstr("DB error: db_name:OTable.db, operation:1, err_msg:"),
                          HasSubstr("DB error: db_name:OTable.db, operation:7, err_msg:db is null.")));
  EXPECT_EQ(test_support::ReadFile(store_test::FailureCopyFolder() / "OTable.db.log"),
            "this is not a database file at all......");
}

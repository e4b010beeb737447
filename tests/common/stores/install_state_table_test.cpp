/*
 * Checks how install states are stored. ReplaceInstallState writes the JSON of an
 * InstallerAppInstallState into install_states under its package_name, replacing any earlier row.
 * Save opens a fresh SqliteDatabase for every write, and ReadRow inspects the row through a direct
 * connection. The failure tests each cause one failing step and check the single error line it
 * leaves. An aborting trigger fails at execution and reports the statement with its values spliced
 * in. A dropped table fails at preparation and reports an empty statement. Text that is not UTF-8
 * is reported rather than thrown, and an unopenable path reports the open, the creation and the
 * write once each.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/install_state/install_state_table.h"
#include "common/stores/store_test_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Sets non-default values in several fields, so the stored JSON shows they are all written.
InstallerAppInstallState State(const std::string& pkgname, const std::string& status) {
  InstallerAppInstallState s;
  s.pkgname = pkgname;
  s.status = status;
  s.percent = "1.0";
  s.engineProgress = true;
  s.installing_market = true;
  s.notify_source = 2;
  s.listening_source = std::vector<std::string>{"abc"};
  return s;
}

// One save as the install engine makes it: a fresh object per save.
bool Save(const InstallerAppInstallState& state) {
  SqliteDatabase db;
  // Each save passes the creation statement, so the table exists even on the first save into a new
  // file.
  db.Initialize(GetInstallStatesDbPath(), kCreateInstallStatesSql);
  return ReplaceInstallState(db, state);
}

std::vector<std::string> ErrorLines() {
  std::vector<std::string> errors;
  for (auto& l : store_test::StopAndReadStoreLogLines()) {
    if (l.find("DB error") != l.npos) errors.push_back(l);
  }
  return errors;
}

struct Row {
  std::int64_t id;
  std::string state;
};
// Returns nothing when the package has no row.
std::optional<Row> ReadRow(const std::string& pkgname) {
  auto db = store_test::OpenDirect(GetInstallStatesDbPath());
  SQLite::Statement s(db, "SELECT id, install_state FROM install_states WHERE package_name=?");
  s.bind(1, pkgname);
  if (!s.executeStep()) return std::nullopt;
  return Row{s.getColumn(0).getInt64(), s.getColumn(1).getString()};
}

}  // namespace

TEST(InstallStateTable, ReplaceKeepsOneRowPerPackage) {
  store_test::StartLog();
  EXPECT_THAT(platform::ToUtf8(GetInstallStatesDbPath()), testing::EndsWith("\\db\\install_states.db"));
  ASSERT_TRUE(Save(State("com.rizureve.install.abc", "paused")));
  const auto first = ReadRow("com.rizureve.install.abc");
  ASSERT_TRUE(first);
  auto installed = State("com.rizureve.install.abc", "Installed");
  // install_utc_ms is set only on the second save, so its presence below proves that the stored
  // JSON is the latest one.
  installed.install_utc_ms = 1700000000123ull;
  ASSERT_TRUE(Save(installed));
  ASSERT_TRUE(Save(State("other.pkg", "paused")));

  EXPECT_EQ(store_test::CountRows(GetInstallStatesDbPath(), "install_states"), 2);
  const auto second = ReadRow("com.rizureve.install.abc");
  ASSERT_TRUE(second);
  // The id differs, so the save replaced the row rather than editing it; the other package keeps
  // its own row, giving 2 rows.
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->state,
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":true,)"
            R"("gameType":0,"install_utc_ms":1700000000123,"installing_market":true,)"
            R"("listening_source":["abc"],"notify_source":2,"percent":"1.0",)"
            R"("pkgname":"com.rizureve.install.abc","status":"Installed","totalLength":""})");
  EXPECT_THAT(ErrorLines(), IsEmpty());
}

TEST(InstallStateTable, FailureWhileExecutingReportsTheExpandedStatement) {
  store_test::StartLog();
  SqliteDatabase db;
  db.Initialize(GetInstallStatesDbPath(), kCreateInstallStatesSql);
  // The trigger lets preparation succeed and aborts only when the insert runs, with the message
  // 'refused'.
  db.connection()->exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON install_states BEGIN SELECT RAISE(ABORT,'refused'); "
      "END");
  // The apostrophe in the package name tests quote doubling. Resetting listening_source drops its
  // key from the JSON.
  auto state = State("it's", "paused");
  state.listening_source.reset();
  EXPECT_FALSE(ReplaceInstallState(db, state));
  // Both values appear as SQL literals, their quotes doubled.
  std::string expected_json;
  // Doubles every apostrophe as SQL literal quoting does, so "it's" becomes "it''s".
  for (char c : nlohmann::json(state).dump()) {
    expected_json += c;
    if (c == '\'') expected_json += c;
  }
  EXPECT_THAT(ErrorLines(),
              ElementsAre(HasSubstr("DB error: db_name:install_states.db, operation:2, "
                                    "err_msg:refused, sql:REPLACE INTO install_states "
                                    "(package_name,install_state) VALUES ('it''s','" +
                                    expected_json + "').")));
  // A copy of the failing store is left in the logs folder as install_states.db.log.
  EXPECT_TRUE(fs::is_regular_file(store_test::FailureCopyFolder() / "install_states.db.log"));
}

TEST(InstallStateTable, FailureWhilePreparingReportsNoStatement) {
  store_test::StartLog();
  SqliteDatabase db;
  db.Initialize(GetInstallStatesDbPath(), kCreateInstallStatesSql);
  // Without the table, preparing the REPLACE fails, and the report's sql part is empty.
  db.connection()->exec("DROP TABLE install_states");
  EXPECT_FALSE(ReplaceInstallState(db, State("p", "paused")));
  EXPECT_THAT(ErrorLines(), ElementsAre(HasSubstr("operation:2, err_msg:no such table: "
                                                  "install_states, sql:.")));
}

TEST(InstallStateTable, TextThatIsNotUtf8IsReportedNotThrown) {
  store_test::StartLog();
  SqliteDatabase db;
  db.Initialize(GetInstallStatesDbPath(), kCreateInstallStatesSql);
  // "\xff" is not valid UTF-8, so dumping the JSON raises nlohmann's type_error 316.
  // ReplaceInstallState reports it, returns false and writes no row.
  EXPECT_FALSE(ReplaceInstallState(db, State("bad\xff", "paused")));
  EXPECT_THAT(ErrorLines(), ElementsAre(HasSubstr("operation:2, err_msg:[json.exception.type_error.316]")));
  EXPECT_EQ(store_test::CountRows(GetInstallStatesDbPath(), "install_states"), 0);
}

TEST(InstallStateTable, FailedOpenReportsCreateAndWriteOnce) {
  store_test::StartLog();
  // A folder sits where the store file belongs, so every open fails.
  fs::create_directories(store_test::Host(GetInstallStatesDbPath()));
  // Two saves leave only three lines: the open, the creation statement and the REPLACE. The second
  // save repeats sites that already reported.
  EXPECT_FALSE(Save(State("p", "paused")));
  EXPECT_FALSE(Save(State("p", "Installed")));
  EXPECT_THAT(ErrorLines(),
              ElementsAre(HasSubstr("operation:6"),
                          HasSubstr(std::string("operation:1, err_msg:db is null., sql:") +
                                    kCreateInstallStatesSql + "."),
                          HasSubstr("operation:2, err_msg:db is null., sql:REPLACE INTO "
                                    "install_states (package_name,install_state) VALUES (?,?).")));
}

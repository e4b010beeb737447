/*
 * Writes one package's install state into the install_states table. GetInstallStatesDbPath names
 * the database file. ReplaceInstallState runs a REPLACE keyed by package name while holding the
 * database's shared lock, and sends any failure to reporters kept per call site instead of
 * throwing.
 */
#include "common/install_state/install_state_table.h"

#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "common/pure_c++/sqlite/core/db_error_report.h"
#include "common/pure_c++/sqlite/core/db_path.h"

namespace {
// REPLACE deletes the row whose unique package_name matches and inserts a new one; the id is not
// supplied, so each save gives the package's row a new id.
constexpr char kReplaceSql[] =
    "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)";
}

WString GetInstallStatesDbPath() { return GetDbFilePath(u"install_states.db"); }

bool ReplaceInstallState(SqliteDatabase& database, const InstallerAppInstallState& state) {
  std::shared_lock guard(database.lock());
  // A single static set serves every call of this function, whichever database it is given, so the
  // once-per-site reporting holds for the whole process.
  static DbOperationSites sites;
  const auto& connection = database.connection();
  if (!connection) {
    sites.null_db.Report(kDbOpReplace, database.path(), kDbIsNullText, kReplaceSql);
    return false;
  }
  // Failures before the statement runs are reported without statement text.
  std::string kept_sql;
  return RunWithDbReports(sites, kDbOpReplace, database.path(), kept_sql, "unknown error.", [&] {
    SQLite::Statement statement(*connection, kReplaceSql);
    statement.bind(1, state.pkgname);
    const nlohmann::json json = state;
    statement.bind(2, json.dump());
    // Taken before exec so that a failure while executing is reported with the values actually
    // bound.
    kept_sql = statement.getExpandedSQL();
    statement.exec();
  });
}

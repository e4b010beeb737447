/*
 * Keeps rows of the "configs" table through the connection the SqliteDatabase base opens. Set
 * writes with REPLACE, Get reads one row by key through ReadRecord, and Delete removes by key.
 * Each operation takes the shared lock, checks the connection, then runs its statement inside
 * RunWithDbReports with its own function-local report sites. The side field is enciphered only on
 * its way into the file (Set) and deciphered only on its way out (ReadRecord), both keyed by
 * base::DeviceId().
 */
#include "common/config_table/config_table.h"

#include <mutex>

#include "base/device_id.h"
#include "base/xxtea.h"
#include "common/pure_c++/sqlite/core/db_error_report.h"
#include "common/pure_c++/sqlite/core/db_path.h"

namespace {

constexpr char kReplaceSql[] = "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)";
constexpr char kSelectSql[] = "SELECT * FROM configs where key=?";
constexpr char kDeleteSql[] = "DELETE FROM configs where key=?";
constexpr char kUnknownError[] = "unknown error.";

// A NULL cell reads as an empty string.
std::string TextColumn(const SQLite::Column& column) {
  return column.isNull() ? std::string() : column.getString();
}

}  // namespace

WString GetConfigsDbPath() { return GetDbFilePath(u"Configs.db"); }

namespace config_table {

ConfigTable::ConfigTable(const WString& path) { Initialize(path, kCreateConfigsSql); }

bool ConfigTable::Set(const ConfigRecord& record) {
  std::shared_lock guard(lock_);
  // Function-local static, so one set of report sites per operation is shared by every ConfigTable
  // object and thread.
  static DbOperationSites sites;
  const std::string sql = kReplaceSql;
  if (!connection_) {
    sites.null_db.Report(kDbOpReplace, path_, kDbIsNullText, sql);
    return false;
  }
  return RunWithDbReports(sites, kDbOpReplace, path_, sql, kUnknownError, [&] {
    SQLite::Statement statement(*connection_, kReplaceSql);
    statement.bind(1, record.key);
    statement.bind(2, record.value);
    // Stored as 1 or 0; ReadRecord treats any nonzero value as set.
    statement.bind(3, record.encrypt ? 1 : 0);
    statement.bind(4, record.encrypt
                          ? XxteaEncryptBase64(base::DeviceId(), record.json_data)
                          : record.json_data);
    statement.exec();
  });
}

std::optional<ConfigRecord> ConfigTable::Get(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::shared_lock guard(lock_);
  static DbOperationSites sites;
  const std::string sql = kSelectSql;
  if (!connection_) {
    sites.null_db.Report(kDbOpSelect, path_, kDbIsNullText, sql);
    return std::nullopt;
  }
  std::optional<ConfigRecord> result;
  RunWithDbReports(sites, kDbOpSelect, path_, sql, kUnknownError, [&] {
    SQLite::Statement statement(*connection_, kSelectSql);
    statement.bind(1, key.c_str());
    // Keys are unique in the table, so at most one row is stepped to; without one, result stays
    // empty.
    if (statement.executeStep()) result = ReadRecord(statement);
  });
  return result;
}

void ConfigTable::Delete(const std::string& key) {
  if (key.empty()) return;
  std::shared_lock guard(lock_);
  static DbOperationSites sites;
  const std::string sql = kDeleteSql;
  if (!connection_) {
    sites.null_db.Report(kDbOpDelete, path_, kDbIsNullText, sql);
    return;
  }
  RunWithDbReports(sites, kDbOpDelete, path_, sql, kUnknownError, [&] {
    SQLite::Statement statement(*connection_, kDeleteSql);
    statement.bind(1, key.c_str());
    statement.executeStep();
  });
}

ConfigRecord ConfigTable::ReadRecord(SQLite::Statement& statement) {
  ConfigRecord record;
  // SELECT * puts the id first, so key, value, encrypt and json_data are columns 1 to 4, in the
  // order of kCreateConfigsSql.
  record.key = TextColumn(statement.getColumn(1));
  record.value = TextColumn(statement.getColumn(2));
  record.encrypt = statement.getColumn(3).getInt() != 0;
  record.json_data = TextColumn(statement.getColumn(4));
  if (record.encrypt) {
    record.json_data = XxteaDecryptBase64(base::DeviceId(), record.json_data);
  }
  return record;
}

}  // namespace config_table

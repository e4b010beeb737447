#pragma once
// A persistent key/value store: the table "configs" of one database file,
// with text keys, text values and an optional side field that is kept
// XXTEA-enciphered (Base64 text) in the file when `encrypt` is set; in memory
// it is always plain.
//
// Threading: Set, Get and Delete take the lock in shared mode only and share
// the one connection (SQLite's serialized mode), so they may run on several
// threads at once. Separate objects on one file meet in SQLite's file locking
// with the 5000 ms busy timeout. A table whose open failed stays closed:
// Set returns false, Get nothing, and each reports "db is null." once.
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>

#include "common/pure_c++/sqlite/core/sqlite_database.h"
#include "platform/wide.h"

struct ConfigRecord {
  std::string key;
  std::string value;
  bool encrypt = false;    // json_data is stored enciphered in the file
  std::string json_data;   // always plain text in memory

  bool operator==(const ConfigRecord&) const = default;
};

// "Configs.db" in the per-user data folder's "db" folder (created).
WString GetConfigsDbPath();

namespace config_table {

inline constexpr char kCreateConfigsSql[] =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) "
    "unique,value TEXT,encrypt int,json_data TEXT)";

// Objects are destroyed through their own type (no virtual destructor).
class ConfigTable : public SqliteDatabase {
 public:
  explicit ConfigTable(const WString& path);

  // Inserts the row, or replaces the row with the same key; true on success.
  bool Set(const ConfigRecord& record);
  // The row with this key; nothing for an empty key, a missing row or a failure.
  std::optional<ConfigRecord> Get(const std::string& key);
  // Removes the row with this key; an empty or missing key is no failure.
  void Delete(const std::string& key);

  // Reads the row the statement stands on; a side field that does not
  // decipher reads as empty.
  virtual ConfigRecord ReadRecord(SQLite::Statement& statement);
};

}  // namespace config_table

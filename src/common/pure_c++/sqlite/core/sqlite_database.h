#pragma once
// The one wrapper through which every local store file is opened.
//
// Initialize creates missing folders and the file, opens one connection in
// SQLite's serialized threading mode, sets write-ahead logging, full
// synchronous commits and a 5000 ms busy timeout, and runs the table's create
// statement. After it the object either holds an open connection with its
// table, or none at all (the failure was reported); there is no second
// attempt. Every operation tests the connection first.
//
// Threading: Initialize runs before the object is shared. Afterwards several
// threads may use the connection at once; table operations take `lock()` in
// shared mode only. Separate objects on one file hold separate connections
// and meet in SQLite's file locking. The connection closes when its last
// owner lets go, normally with the object.
#include <memory>
#include <shared_mutex>
#include <string>

#include <SQLiteCpp/Database.h>

#include "platform/wide.h"

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // `path` is a Windows path. Success shows only as a connection.
  void Initialize(const WString& path, const std::string& create_sql);

  // Runs the pragmas and then `sql`; true on success. Reports failures.
  bool Exec(const std::string& sql);

  const std::shared_ptr<SQLite::Database>& connection() const { return connection_; }
  std::shared_mutex& lock() const { return lock_; }
  const WString& path() const { return path_; }

 protected:
  std::shared_ptr<SQLite::Database> connection_;
  mutable std::shared_mutex lock_;
  WString path_;
};

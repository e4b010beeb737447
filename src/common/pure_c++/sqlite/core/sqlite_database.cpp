#include "common/pure_c++/sqlite/core/sqlite_database.h"

#include <filesystem>
#include <system_error>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "base/logger.h"
#include "base/text_convert.h"
#include "common/pure_c++/sqlite/core/db_error_report.h"
#include "platform/env_root.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

// Creates the missing folders above `file`; the folders this call creates
// go to the invoking user when running on someone's behalf.
void CreateParentFolders(const fs::path& file) {
  std::error_code ec;
  fs::path missing_top;
  for (fs::path p = file.parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing_top = p;
    if (p == p.parent_path()) break;
  }
  fs::create_directories(file.parent_path(), ec);
  if (!missing_top.empty()) {
    for (fs::path p = file.parent_path();; p = p.parent_path()) {
      platform::GiveToInvokingUser(p);
      if (p == missing_top || p == p.parent_path()) break;
    }
  }
}

}  // namespace

void SqliteDatabase::Initialize(const WString& path, const std::string& create_sql) {
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  const bool existed = host && fs::exists(*host, ec);
  if (host) CreateParentFolders(*host);
  if (!existed) LogFormat("DB file not exist, creating: {}")(WideToUtf8(path));

  try {
    // A path that names no drive of the environment cannot be opened; it
    // must not fall through to SQLite, which takes "" as a temporary file.
    if (!host) throw SQLite::Exception("unable to open database file", SQLITE_CANTOPEN);
    connection_ = std::make_shared<SQLite::Database>(
        host->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0, "");
    if (!existed) platform::GiveToInvokingUser(*host);
  } catch (const std::exception& e) {
    static ReportOnceSite site;
    site.Report(kDbOpOpen, path, e.what(), "");
  } catch (...) {
    static ReportOnceSite site;
    site.Report(kDbOpOpen, path, "SqliteDatabase::Initialize::<lambda_2>::operator () ...exception",
                "");
  }

  path_ = path;
  if (!Exec(create_sql)) connection_.reset();
}

bool SqliteDatabase::Exec(const std::string& sql) {
  if (!connection_) {
    static ReportOnceSite site;
    site.Report(kDbOpExec, path_, kDbIsNullText, sql);
    return false;
  }
  try {
    // The wait comes first: switching a new file to write-ahead logging
    // needs a lock that a second process may hold at that moment.
    connection_->exec("PRAGMA busy_timeout = 5000");
    connection_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    connection_->exec(sql);
    return true;
  } catch (const SQLite::Exception& e) {
    static ReportOnceSite site;
    site.Report(kDbOpExec, path_, e.what(), sql);
  } catch (const std::exception& e) {
    static ReportOnceSite site;
    site.Report(kDbOpExec, path_, e.what(), sql);
  } catch (...) {
    static ReportOnceSite site;
    site.Report(kDbOpExec, path_, "Create db failed, unknown error.", sql);
  }
  return false;
}

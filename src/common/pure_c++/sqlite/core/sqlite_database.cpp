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
#include "platform/sqlite_file.h"

namespace fs = std::filesystem;

namespace {

// How long a statement waits for another connection's lock.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

void SqliteDatabase::Initialize(const WString& path, const std::string& create_sql) {
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  const bool existed = host && fs::exists(*host, ec);
  if (!existed) LogFormat("DB file not exist, creating: {}")(WideToUtf8(path));
  // A failure here shows as the open's failure below, reported as such.
  bool prepared_existed = false;
  if (host) (void)platform::PrepareSqliteFile(*host, &prepared_existed);

  try {
    // A path that names no drive of the environment cannot be opened; it
    // must not fall through to SQLite, which takes "" as a temporary file.
    if (!host) throw SQLite::Exception("unable to open database file", SQLITE_CANTOPEN);
    connection_ = std::make_shared<SQLite::Database>(
        host->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0, "");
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
    std::string message;
    if (const int rc = platform::ApplySqliteSettings(connection_->getHandle(), kBusyTimeoutMs, &message);
        rc != SQLITE_OK) {
      throw SQLite::Exception(message, rc);
    }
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

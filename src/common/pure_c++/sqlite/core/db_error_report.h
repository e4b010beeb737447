#pragma once
// Failure reports of the local SQLite stores. Each failure site owns one
// process-wide flag: the first failure there logs one line and keeps a copy
// of the database file in the product's "logs" folder; later failures at the
// same site, on any file, do nothing at all.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <SQLiteCpp/Exception.h>

#include "base/kept_value.h"
#include "platform/wide.h"

// The operation whose failure a report names; shown in decimal in the log.
using DbOperation = std::int32_t;
inline constexpr DbOperation kDbOpExec = 1;     // pragmas and create statement
inline constexpr DbOperation kDbOpReplace = 2;  // a REPLACE write
inline constexpr DbOperation kDbOpDelete = 4;
inline constexpr DbOperation kDbOpOpen = 6;
inline constexpr DbOperation kDbOpSelect = 7;

inline constexpr char kDbIsNullText[] = "db is null.";

// Logs the failure and copies the database file (and its write-ahead log,
// so the copy is complete) to the product's versioned "logs" folder as
// "<file name>.log". A failed copy is ignored. Never throws.
void ReportOnceImpl(DbOperation operation, const WString& db_path, const std::string& err_msg,
                    const std::string& sql) noexcept;

// One failure site. Declare it as a function-local static where the failure
// is decided. When several threads fail here at once, exactly one report is
// made and the others wait until it is done.
class ReportOnceSite {
 public:
  ReportOnceSite();
  void Report(DbOperation operation, const WString& db_path, const std::string& err_msg,
              const std::string& sql) noexcept;

 private:
  base::KeptValue<bool> reported_;  // trivially destructible: sites outlive exit
};

// Tests only: every site reports its next failure again, as in a new
// process. Any thread; a report already under way is made once.
void ForgetDbFailureReportsForTesting();

// The four sites of one table operation: no connection, an SQLite error,
// another std::exception, and anything else.
struct DbOperationSites {
  ReportOnceSite null_db;
  ReportOnceSite sqlite_error;
  ReportOnceSite std_error;
  ReportOnceSite unknown_error;
};

// Runs `body` and turns an exception it throws into a report from the
// matching site of `sites`; `sql` is read when the report is made, so the
// body may change it. True when the body returned normally.
template <typename Body>
bool RunWithDbReports(DbOperationSites& sites, DbOperation operation, const WString& db_path,
                      const std::string& sql, std::string_view unknown_text, Body&& body) {
  try {
    body();
    return true;
  } catch (const SQLite::Exception& e) {
    sites.sqlite_error.Report(operation, db_path, e.what(), sql);
  } catch (const std::exception& e) {
    sites.std_error.Report(operation, db_path, e.what(), sql);
  } catch (...) {
    sites.unknown_error.Report(operation, db_path, std::string(unknown_text), sql);
  }
  return false;
}

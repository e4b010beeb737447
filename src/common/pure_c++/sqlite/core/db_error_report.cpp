#include "common/pure_c++/sqlite/core/db_error_report.h"

#include <filesystem>
#include <system_error>

#include "base/logger.h"
#include "base/text_convert.h"
#include "common/pure_c++/sqlite/core/db_path.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr char kWalSuffix[] = "-wal";

// The flags of all sites, which are function-local statics nobody can name.
constinit base::KeptValueGroup g_report_sites;

WString FileNameOf(const WString& path) {
  const auto pos = path.find_last_of(u"\\/");
  return pos == WString::npos ? path : path.substr(pos + 1);
}

// Copies `source` to `dest`, and the source's write-ahead log beside it so
// that the copy opens with everything committed. A stale log of an earlier
// copy is removed. Errors are ignored.
void CopyDatabaseFile(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  if (!fs::exists(dest.parent_path(), ec)) fs::create_directories(dest.parent_path(), ec);
  fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
  fs::path source_wal = source;
  source_wal += kWalSuffix;
  fs::path dest_wal = dest;
  dest_wal += kWalSuffix;
  if (fs::is_regular_file(source_wal, ec)) {
    fs::copy_file(source_wal, dest_wal, fs::copy_options::overwrite_existing, ec);
  } else {
    fs::remove(dest_wal, ec);
  }
}

}  // namespace

void ReportOnceImpl(DbOperation operation, const WString& db_path, const std::string& err_msg,
                    const std::string& sql) noexcept {
  try {
    std::error_code ec;
    const auto host = platform::ToHostPath(db_path);
    const bool is_file = host && fs::is_regular_file(*host, ec);
    const WString file_name = is_file ? FileNameOf(db_path) : WString();
    const std::string file_name_utf8 = WideToUtf8(file_name);
    if (is_file) {
      const WString folder = GetProductFolder();
      // Without a known product folder there is no place for the copy.
      if (!folder.empty()) {
        const auto dest = platform::ToHostPath(folder + u"\\logs\\" + file_name + u".log");
        if (dest) CopyDatabaseFile(*host, *dest);
      }
    }
    LogFormat("DB error: db_name:{}, operation:{}, err_msg:{}, sql:{}.")(file_name_utf8, operation,
                                                                          err_msg, sql);
  } catch (...) {
    // A report must never become a failure of its own.
  }
}

ReportOnceSite::ReportOnceSite() : reported_(&g_report_sites) {}

void ReportOnceSite::Report(DbOperation operation, const WString& db_path,
                            const std::string& err_msg, const std::string& sql) noexcept {
  try {
    (void)reported_.Get([&] {
      ReportOnceImpl(operation, db_path, err_msg, sql);
      return true;
    });
  } catch (...) {
  }
}

void ForgetDbFailureReportsForTesting() { g_report_sites.ForgetAllForTesting(); }

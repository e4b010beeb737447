#include "common/stores/store_test_util.h"

#include <memory>
#include <utility>

#include "base/device_id.h"
#include "base/multi_inst.h"
#include "common/pure_c++/sqlite/core/db_error_report.h"
#include "common/pure_c++/sqlite/core/db_path.h"
#include "platform/paths.h"
#include "report/virelo_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace store_test {
namespace {

// The capture of the running test: the logger starts anew in each test.
std::unique_ptr<test_support::LogCapture>& Capture() {
  static auto* capture = new std::unique_ptr<test_support::LogCapture>();
  return *capture;
}

}  // namespace

void PrepareProcess() {
  // A failure an earlier case of this process reported is reported again.
  ForgetDbFailureReportsForTesting();
  MultiInst::Instance().Init(u"Pelrin");
  // As the program's start-up does: the stores key encrypted values by the
  // analytics device id.
  base::SetDeviceIdProvider([] { return VireloClient::VireloDeviceId(); });
}

void StartLog() {
  PrepareProcess();
  Capture().reset();
  Capture() = std::make_unique<test_support::LogCapture>();
}

std::vector<std::string> StopAndReadStoreLogLines() {
  std::vector<std::string> lines;
  if (Capture() == nullptr) return lines;
  for (std::string& line : Capture()->StopAndReadLines()) {
    if (line.find("DB error") != line.npos || line.find("DB file") != line.npos) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

fs::path Host(const WString& windows_path) {
  auto host = platform::ToHostPath(windows_path);
  return host ? *host : fs::path();
}

fs::path FailureCopyFolder() {
  return Host(GetProductFolder() + u"\\logs");
}

SQLite::Database OpenDirect(const WString& windows_path) {
  SQLite::Database db(Host(windows_path).string(), SQLite::OPEN_READWRITE);
  db.setBusyTimeout(5000);
  return db;
}

int CountRows(const WString& windows_path, const std::string& table) {
  auto db = OpenDirect(windows_path);
  return db.execAndGet("SELECT count(*) FROM " + table).getInt();
}

}  // namespace store_test

#include "common/stores/store_test_util.h"

#include <sstream>

#include "base/device_id.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "common/pure_c++/sqlite/core/db_path.h"
#include "platform/paths.h"
#include "report/virelo_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace store_test {

void PrepareProcess() {
  MultiInst::Instance().Init(u"Pelrin");
  // As the program's start-up does: the stores key encrypted values by the
  // analytics device id.
  base::SetDeviceIdProvider([] { return VireloClient::VireloDeviceId(); });
}

void StartLog() {
  PrepareProcess();
  Logger::Instance().Start("pelrin_install", std::ios::app);
}

std::vector<std::string> StopAndReadStoreLogLines() {
  const fs::path file = Host(Logger::Instance().log_path());
  Logger::Instance().Stop();
  std::istringstream in(test_support::ReadFile(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find("DB error") != line.npos || line.find("DB file") != line.npos) {
      lines.push_back(line);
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

// One process of the delivery reliability harness, started as a program so
// that it shares no state with the test that starts it:
//   delivery_probe report FOLDER EVENTS ACCEPTED_FILE STARTED_FILE
//       starts the SDK with its store in FOLDER, writes STARTED_FILE, then
//       reports EVENTS events (parameter "h" = 0, 1, ...), appending the
//       number of each accepted one to ACCEPTED_FILE, and waits to be killed;
//   delivery_probe deliver FOLDER TIMEOUT_S
//       starts the SDK on the same store and waits until the store is empty
//       (exit 0) or TIMEOUT_S passed (exit 1), then stops it.
// The collector is the PELRIN_COLLECTOR setting.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "report/delivery_support.h"

namespace {

constexpr auto kCycle = std::chrono::milliseconds(10);
constexpr auto kReloadInterval = std::chrono::milliseconds(10);
constexpr auto kReportPause = std::chrono::microseconds(500);

std::int64_t StoredRows(const std::filesystem::path& db) {
  try {
    SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
    connection.setBusyTimeout(1000);
    return connection.execAndGet("SELECT count(*) FROM virelo_events").getInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

void Configure(const char* folder) {
  delivery_test::ConfigureSdk(folder);
  report::g_virelo_min_log_level = Virelo::kLogError;
  TransportMgr::SetTimingForTesting(kCycle, kReloadInterval);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "report") == 0) {
    Configure(argv[2]);
    const int events = std::atoi(argv[3]);
    const int out = ::open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    TransportMgr::GetInstance().Start();
    test_support::WriteFile(argv[5], "1");
    for (int i = 0; i < events; ++i) {
      if (delivery_test::ReportEvent("ev_reliability", {{"h", std::to_string(i)}})) {
        const std::string line = std::to_string(i) + "\n";
        (void)!::write(out, line.data(), line.size());  // in the kernel at once: survives a kill
      }
      std::this_thread::sleep_for(kReportPause);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (argc == 4 && std::strcmp(argv[1], "deliver") == 0) {
    Configure(argv[2]);
    const auto db = delivery_test::DbFile();
    TransportMgr::GetInstance().Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    bool empty = false;
    while (!(empty = StoredRows(db) == 0) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    TransportMgr::GetInstance().Stop();
    return empty ? 0 : 1;
  }
  std::fputs("usage: delivery_probe report FOLDER EVENTS ACCEPTED STARTED | deliver FOLDER TIMEOUT_S\n", stderr);
  return 2;
}

// One process of the delivery reliability harness, started as a program so
// that it shares no state with the test that starts it:
//   delivery_probe report FOLDER EVENTS ACCEPTED_FILE STARTED_FILE
//       starts the SDK with its store in FOLDER, writes STARTED_FILE, then
//       reports EVENTS events (parameter "h" = 0, 1, ...), appending the
//       number of each accepted one to ACCEPTED_FILE, and waits to be killed;
//   delivery_probe deliver FOLDER TIMEOUT_S
//       starts the SDK on the same store and waits until the store is empty
//       (exit 0) or TIMEOUT_S passed (exit 1), then stops it;
//   delivery_probe paced FOLDER EVENTS PAUSE_MS GO_FILE STARTED_FILE
//       starts the SDK (the transport with its own timing) with its store in
//       FOLDER, writes STARTED_FILE, waits for GO_FILE, reports EVENTS events
//       (parameter "h" = 0, 1, ...) PAUSE_MS apart, stops the SDK and prints
//       "reported_ms=R stop_ms=S": how long the reports and the stop took;
//   delivery_probe count FOLDER OUT_FILE
//       takes "A100" counter values as fast as it can, appending each one to
//       OUT_FILE once it was handed out, until it is killed;
//   delivery_probe exit FOLDER EVENTS FAILED_ROWS
//       starts the SDK with its store in FOLDER against a collector that
//       refuses every connection and reports EVENTS events at once; once
//       FAILED_ROWS rows of the store have failed runs, while the worker
//       still retries and enciphers the rest, a thread of its own calls
//       std::exit(kExitStatus), as a library does on a thread of its own
//       (Xlib when its display server goes away).
// The collector is the PELRIN_COLLECTOR setting.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "report/delivery_support.h"
#include "report/utils/ini_cache.h"
#include "support/wait_for.h"

namespace {

constexpr auto kCycle = std::chrono::milliseconds(10);
constexpr auto kReloadInterval = std::chrono::milliseconds(10);
constexpr auto kReportPause = std::chrono::microseconds(500);
// What the "exit" probe ends with; a sanitizer's report would end it with
// another status.
constexpr int kExitStatus = 3;

std::int64_t StoredRows(const std::filesystem::path& db, const char* where = "1") {
  try {
    SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
    connection.setBusyTimeout(1000);
    return connection.execAndGet(std::string("SELECT count(*) FROM virelo_events WHERE ") + where).getInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

void Configure(const char* folder, bool test_timing = true) {
  delivery_test::ConfigureSdk(folder);
  report::g_virelo_min_log_level = Virelo::kLogError;
  if (test_timing) TransportMgr::SetTimingForTesting(kCycle, kReloadInterval);
}

std::int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Appends `line` and a newline; in the kernel at once, so it survives a kill.
void AppendLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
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
      if (delivery_test::ReportEvent("ev_reliability", {{"h", std::to_string(i)}})) AppendLine(out, std::to_string(i));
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
  if (argc == 7 && std::strcmp(argv[1], "paced") == 0) {
    Configure(argv[2], /*test_timing=*/false);
    const int events = std::atoi(argv[3]);
    const auto pause = std::chrono::milliseconds(std::atoi(argv[4]));
    TransportMgr::GetInstance().Start();
    test_support::WriteFile(argv[6], "1");
    if (!test_support::WaitForFile(argv[5], std::chrono::minutes(5))) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      if (i != 0) std::this_thread::sleep_for(pause);
      (void)delivery_test::ReportEvent("ev_paced", {{"h", std::to_string(i)}});
    }
    const std::int64_t reported_ms = MsSince(start);
    const auto stop_start = std::chrono::steady_clock::now();
    TransportMgr::GetInstance().Stop();
    std::printf("reported_ms=%lld stop_ms=%lld\n", static_cast<long long>(reported_ms),
                static_cast<long long>(MsSince(stop_start)));
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "exit") == 0) {
    Configure(argv[2]);
    const int events = std::atoi(argv[3]);
    const std::int64_t failed_rows = std::atoll(argv[4]);
    const auto db = delivery_test::DbFile();
    TransportMgr::GetInstance().Start();
    for (int i = 0; i < events; ++i) (void)delivery_test::ReportEvent("ev_exit", {{"h", std::to_string(i)}});
    (void)test_support::WaitFor([&] { return StoredRows(db, "report_count >= 1") >= failed_rows; },
                                std::chrono::minutes(2));
    std::thread([] { std::exit(kExitStatus); }).detach();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (argc == 4 && std::strcmp(argv[1], "count") == 0) {
    Configure(argv[2]);
    const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    for (;;) {
      const WString value = report::NextLogId();
      AppendLine(out, report::Utf16ToUtf8(value.data(), static_cast<std::int64_t>(value.size())));
    }
  }
  std::fputs(
      "usage: delivery_probe report FOLDER EVENTS ACCEPTED STARTED | deliver FOLDER TIMEOUT_S |\n"
      "       paced FOLDER EVENTS PAUSE_MS GO STARTED | count FOLDER OUT | exit FOLDER EVENTS FAILED_ROWS\n",
      stderr);
  return 2;
}

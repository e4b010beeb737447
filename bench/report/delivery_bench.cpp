// The analytics delivery engine's throughput:
//   store:   the request store's inserts and deletes per second (one row per
//            statement, write-ahead log, synchronous FULL, as the transport
//            writes them);
//   deliver: events per second end to end, from reporting to the row's
//            deletion after the collector (the test backend's, on loopback)
//            accepted it, with the store on.
//   delivery_bench [--events N] [--rows N] [--cycle-ms N]
// --cycle-ms replaces the transport's 300 ms worker cycle (the figure that
// bounds the delivery rate: at most one upload per pool thread per cycle).
// Runs in a scratch environment root of its own.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/paths.h"
#include "report/storage.h"
#include "report/transport_mgr.h"
#include "report/upload_pool.h"
#include "report/utils/vireloutils.h"
#include "report/virelo_config.h"
#include "report/virelo_request.h"
#include "test_backend/collector.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

report::EventParams TypicalEvent(int i) {
  report::EventParams params;
  for (int p = 0; p < 40; ++p) params["param_" + std::to_string(p)] = "0123456789abcdef" + std::to_string(p * i);
  params["event_time"] = "1700000000123";
  // A string rather than the one-character literal, which g++ 12 at -O2 and
  // above misreports as an overlapping copy (-Wrestrict, GCC bug 105329).
  params["report_count"] = std::string("0");
  params["h"] = std::to_string(i);
  return params;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t StoredRows(const fs::path& db) {
  SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
  connection.setBusyTimeout(1000);
  return connection.execAndGet("SELECT count(*) FROM virelo_events").getInt64();
}

}  // namespace

int main(int argc, char** argv) {
  int events = 200;
  int rows = 2000;
  int cycle_ms = TransportMgr::kCycleMs;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cycle-ms") == 0) cycle_ms = std::atoi(argv[i + 1]);
  }
  char scratch_template[] = "/tmp/delivery-bench-XXXXXX";
  const fs::path scratch = ::mkdtemp(scratch_template);
  setenv("PELRIN_WINROOT", (scratch / "winroot").c_str(), 1);

  VireloConfig config;
  config.app_key = "K7QW2ZP9XRV4MT8D";
  config.upload_mode = 1;
  config.use_storage = true;
  config.uninit_wait_ms = 2000;
  config.db_dir = report::Utf16ToUtf8(platform::ToWindowsPath(scratch).c_str(), -1);
  report::StoreVireloConfig(config);  // not in debug mode: the SDK log is off

  {
    const fs::path store_folder = scratch / "store";
    fs::create_directories(store_folder);
    RequestStorage store;
    if (!store.Init(report::Utf16ToUtf8(platform::ToWindowsPath(store_folder).c_str(), -1), config.app_key)) {
      std::fprintf(stderr, "store: cannot open\n");
      return 1;
    }
    auto request = MakeVireloRequest("ev_bench", TypicalEvent(0));
    std::vector<std::int64_t> ids(static_cast<std::size_t>(rows));
    auto start = Clock::now();
    for (auto& id : ids) (void)store.RecordRequest(*request, true, id);
    const double insert_s = Seconds(Clock::now() - start);
    start = Clock::now();
    for (auto id : ids) (void)store.DeleteRequest(id);
    const double delete_s = Seconds(Clock::now() - start);
    std::printf("store: %d rows of a %zu-parameter event: %.0f inserts/s, %.0f deletes/s\n", rows,
                request->params.size(), rows / insert_s, rows / delete_s);
  }

  test_backend::Collector collector(ReadAll(std::string(PELRIN_SOURCE_DIR) +
                                            "/tools/test_backend/keys/analytics_rsa_private.pem"));
  if (!collector.Start()) return 1;
  setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + std::to_string(collector.port())).c_str(), 1);
  TransportMgr::SetTimingForTesting(std::chrono::milliseconds(cycle_ms),
                                    std::chrono::milliseconds(TransportMgr::kReloadIntervalMs));
  TransportMgr::GetInstance().Start();
  const fs::path db = RequestStorage::DbFilePath(config.db_dir, config.app_key);
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) {
    auto request = MakeVireloRequest("ev_bench", TypicalEvent(i));
    request->event_time = 1700000000123;
    TransportMgr::GetInstance().AddRequest(request);
  }
  const double report_s = Seconds(Clock::now() - start);
  while (collector.Requests().size() < static_cast<std::size_t>(events) || StoredRows(db) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double deliver_s = Seconds(Clock::now() - start);
  TransportMgr::GetInstance().Stop();
  std::printf("deliver: %d events, %zu pool threads, %d ms cycle: reported in %.3f s, delivered and deleted in "
              "%.3f s: %.1f events/s\n",
              events, UploadPool::DefaultSize(), cycle_ms, report_s, deliver_s, events / deliver_s);
  collector.Stop();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}

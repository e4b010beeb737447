// The request store against the sqlite3 tool, and across processes.
#include "report/storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "report/delivery_support.h"
#include "support/child_process.h"
#include "support/wait_for.h"

namespace {

using delivery_test::ConfigureSdk;
using delivery_test::DbFile;
using delivery_test::Sql;

std::uint32_t g_now = 1800000000;
std::uint32_t FakeNow() { return g_now; }

class RequestStore : public testing::Test {
 protected:
  void SetUp() override {
    ConfigureSdk(dir_.path());
    db_ = DbFile();
  }
  void TearDown() override { RequestStorage::SetClockForTesting(nullptr); }

  std::unique_ptr<RequestStorage> OpenStore() {
    auto store = std::make_unique<RequestStorage>();
    EXPECT_TRUE(store->Init(report::StoredVireloConfig().db_dir, report::StoredVireloConfig().app_key));
    return store;
  }
  static std::shared_ptr<VireloRequest> Request(const std::string& code, std::int32_t priority = 0) {
    auto request = MakeVireloRequest(code, {{"k", "v\xC3\xA9"}, {"event_time", "5"}});
    request->priority = priority;
    request->event_time = 5;
    return request;
  }

  test_support::TempDir dir_{"request-store"};
  std::filesystem::path db_;
};

TEST_F(RequestStore, TableRowsAndUpdatesAsTheSqliteToolSeesThem) {
  auto store = OpenStore();
  EXPECT_EQ(db_.filename().string(), "vr_H3NB6YFL0CJ5SG1E_0e.db");  // debug mode: the debug key
  std::string created = RequestStorage::kTableStatement;
  created.replace(created.find("IF NOT EXISTS "), 14, "");  // the tool shows the table, not the statement
  EXPECT_EQ(Sql(db_, ".schema virelo_events"), created + ";");
  EXPECT_EQ(Sql(db_, "PRAGMA journal_mode"), "wal");

  auto request = Request("ev_one");
  std::int64_t row = 0;
  ASSERT_TRUE(store->RecordRequest(*request, true, row));
  ASSERT_GT(row, 0);
  request->row_id = row;
  EXPECT_EQ(Sql(db_, "SELECT event_code, priority, report_count, event_time, CAST(event_content AS TEXT), "
                     "last_upload_failed_time, running FROM virelo_events"),
            "ev_one|0|0|5|{\"event_time\":\"5\",\"k\":\"v\xC3\xA9\"}|0|1");

  g_now = 1800000123;
  RequestStorage::SetClockForTesting(&FakeNow);
  request->run_count = 3;
  request->params["report_count"] = "2";
  ASSERT_TRUE(store->UpdateFailedRequest(*request));
  EXPECT_EQ(Sql(db_, "SELECT report_count, running, last_upload_failed_time FROM virelo_events"), "3|0|1800000123");

  EXPECT_FALSE(store->DeleteRequest(0));
  EXPECT_TRUE(store->DeleteRequest(row));
  EXPECT_FALSE(store->DeleteRequest(row));
  EXPECT_EQ(Sql(db_, "SELECT count(*) FROM virelo_events"), "0");

  // Text that is not UTF-8 cannot become JSON: the request stays unstored.
  auto bad = MakeVireloRequest("ev_bad", {{"k", "ok"}});
  bad->params["k"] = "\xFF\xFE";
  std::int64_t untouched = 77;
  EXPECT_FALSE(store->RecordRequest(*bad, true, untouched));
  EXPECT_EQ(untouched, 77);
}

TEST_F(RequestStore, BackoffAfterTenRunsAndLoadOrder) {
  auto store = OpenStore();
  RequestStorage::SetClockForTesting(&FakeNow);
  g_now = 1800000000;
  auto add_waiting = [&](const std::string& code, std::uint32_t runs, std::int32_t priority) {
    auto request = Request(code, priority);
    request->run_count = runs;
    std::int64_t row = 0;
    EXPECT_TRUE(store->RecordRequest(*request, false, row));
    request->row_id = row;
    EXPECT_TRUE(store->UpdateFailedRequest(*request));  // failed now
    return row;
  };
  add_waiting("nine", 9, 0);
  add_waiting("ten", 10, 0);
  auto codes = [&] {
    std::string out;
    for (const auto& r : store->LoadPendingRequests()) out += r->event_code + " ";
    return out;
  };
  EXPECT_EQ(codes(), "nine ");  // loaded rows are running: not loaded again
  g_now += 64;
  EXPECT_EQ(codes(), "");  // (10 - 2)^2 = 64 s must have passed, not just 64
  g_now += 1;
  EXPECT_EQ(codes(), "ten ");
  EXPECT_EQ(Sql(db_, "SELECT count(*) FROM virelo_events WHERE running = 1"), "2");

  // Highest priority first, then the oldest row, whatever its run count.
  add_waiting("old_low", 5, 0);
  add_waiting("new_low", 1, 0);
  add_waiting("high", 8, 2);
  const auto loaded = store->LoadPendingRequests();
  std::string order;
  for (const auto& r : loaded) order += r->event_code + " ";
  EXPECT_EQ(order, "high old_low new_low ");
  const auto& first = loaded.front();
  EXPECT_EQ(first->run_count, 8u);
  EXPECT_EQ(first->priority, 2);
  EXPECT_EQ(first->event_time, 5);
  EXPECT_GT(first->load_time, 0);
  EXPECT_FALSE(first->encoded.empty());
  EXPECT_EQ(first->params.at("load_from_db_time"), std::to_string(first->load_time));
  EXPECT_EQ(first->params.count("load_from_db_session_id"), 1u);
  EXPECT_EQ(first->params.count("load_from_db_uploader"), 1u);
}

TEST_F(RequestStore, UnreadableRowIsDeletedInsteadOfBlockingLoads) {
  auto store = OpenStore();
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(Sql(db_, "INSERT INTO virelo_events (event_code, priority, report_count, event_time, event_content, "
                       "last_upload_failed_time, running) VALUES ('broken', 9, 0, 1, CAST('not json' AS BLOB), 0, 0)"),
              "");
  }
  ASSERT_EQ(Sql(db_, "INSERT INTO virelo_events (event_code, priority, report_count, event_time, event_content, "
                     "last_upload_failed_time, running) VALUES ('array', 9, 0, 1, CAST('[1]' AS BLOB), 0, 0)"),
            "");
  auto good = Request("good");
  std::int64_t row = 0;
  ASSERT_TRUE(store->RecordRequest(*good, false, row));
  std::size_t good_loads = 0;
  for (int load = 0; load < 3; ++load) {
    for (const auto& r : store->LoadPendingRequests()) good_loads += r->event_code == "good";
  }
  EXPECT_EQ(good_loads, 1u);
  EXPECT_EQ(Sql(db_, "SELECT event_code FROM virelo_events"), "good");
  Virelo::Logger::TearDownForTesting();
  EXPECT_NE(test_support::ReadFile(dir_.path() / "virelo_report.log").find("LoadPendingRequests json parse error - 1"),
            std::string::npos);
}

// The reset of rows an earlier process left running: not while another
// process of the key lives, and never in session 0.
TEST_F(RequestStore, RunningRowsResetOnlyWhenNoOtherProcessOfTheKeyLives) {
  const std::filesystem::path ready = dir_.path() / "first-ready";
  auto first = test_support::ChildProcess::Fork([&] {
    auto store = OpenStore();
    auto request = Request("held");
    std::int64_t row = 0;
    if (!store->RecordRequest(*request, true, row)) return 1;
    test_support::WriteFile(ready, "1");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ASSERT_TRUE(test_support::WaitForFile(ready));
  {
    auto second = OpenStore();
    EXPECT_EQ(Sql(db_, "SELECT running FROM virelo_events"), "1");
  }
  first.Kill();
  {
    const std::filesystem::path profile = dir_.path() / "profile.json";
    test_support::WriteFile(profile, R"({"session_id": 0})");
    setenv("PELRIN_PLATFORM_PROFILE", profile.c_str(), 1);
    auto in_session_zero = OpenStore();
    EXPECT_EQ(Sql(db_, "SELECT running FROM virelo_events"), "1");
    unsetenv("PELRIN_PLATFORM_PROFILE");
  }
  auto later = OpenStore();
  EXPECT_EQ(Sql(db_, "SELECT running FROM virelo_events"), "0");
}

// Opening a store that another process holds locked: no wait and no
// failure; a write without a deadline fails at once, as one on a lock, and
// succeeds once the lock is gone.
TEST_F(RequestStore, OpeningWhileAnotherProcessWritesNeitherWaitsNorFails) {
  OpenStore();  // the file exists, as when another process writes it
  delivery_test::StoreLock lock(db_);
  ASSERT_TRUE(lock.locked());
  auto store = OpenStore();
  auto request = Request("under_lock");
  std::int64_t row = 0;
  EXPECT_FALSE(store->RecordRequest(*request, true, row));
  EXPECT_TRUE(store->failed_on_lock());
  ASSERT_TRUE(lock.Release());
  EXPECT_TRUE(store->RecordRequest(*request, true, row));
  EXPECT_EQ(Sql(db_, "SELECT event_code FROM virelo_events"), "under_lock");
}

// Two processes writing the same store at once wait for each other's locks
// (up to their deadlines) instead of losing rows; the two open the new file
// at the same moment.
TEST_F(RequestStore, TwoProcessesRecordingAtOnceLoseNoRow) {
  // Nothing is logged before the fork: each writer starts its own SDK log.
  constexpr int kRowsEach = 100;
  const std::filesystem::path go = dir_.path() / "go";
  auto writer = [&]() -> int {
    RequestStorage store;
    if (!store.Init(report::StoredVireloConfig().db_dir, report::StoredVireloConfig().app_key)) return 2;
    if (!test_support::WaitForFile(go)) return 3;
    // As the transport's worker does: each write may wait for the other
    // process's lock until the owner's deadline.
    store.SetLockDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(2));
    int failures = 0;
    for (int i = 0; i < kRowsEach; ++i) {
      auto request = Request("parallel");
      std::int64_t row = 0;
      if (!store.RecordRequest(*request, true, row)) ++failures;
      request->row_id = row;
      request->run_count = 1;
      if (!store.UpdateRequest(*request)) ++failures;
    }
    Virelo::Logger::TearDownForTesting();  // the child ends with _exit
    return failures == 0 ? 0 : 1;
  };
  auto a = test_support::ChildProcess::Fork(writer);
  auto b = test_support::ChildProcess::Fork(writer);
  test_support::WriteFile(go, "1");
  const std::filesystem::path log = dir_.path() / "virelo_report.log";
  EXPECT_EQ(a.Wait(), 0) << test_support::ReadFile(log);
  EXPECT_EQ(b.Wait(), 0) << test_support::ReadFile(log);
  EXPECT_EQ(Sql(db_, "SELECT count(*), sum(report_count) FROM virelo_events"),
            std::to_string(2 * kRowsEach) + "|" + std::to_string(2 * kRowsEach));
}

}  // namespace

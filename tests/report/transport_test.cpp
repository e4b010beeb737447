// Requests, the TCP uploader and the transport manager against the test
// backend's collector on loopback.
#include "report/transport_mgr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "report/delivery_support.h"
#include "report/tcp_uploader.h"
#include "report/upload_pool.h"
#include "support/child_process.h"
#include "support/wait_for.h"

namespace {

using delivery_test::ConfigureSdk;
using delivery_test::DbFile;
using delivery_test::Param;
using delivery_test::PointAtCollector;
using delivery_test::ReportEvent;
using delivery_test::Sql;
using test_backend::Collector;
using test_backend::ReplyMode;
using test_support::WaitFor;
using Clock = std::chrono::steady_clock;

// The kernel's IPv4 TCP table (/proc/net/tcp): what a test can see of a
// connect in flight and of a listener's queue without taking part.
struct TcpRow {
  int local_port = 0;
  int remote_port = 0;
  int state = 0;
  unsigned long rx_queue = 0;  // a listener's: connections waiting to be accepted
};
constexpr int kTcpSynSent = 0x02;
constexpr int kTcpListen = 0x0A;

std::vector<TcpRow> TcpTable() {
  std::vector<TcpRow> rows;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  auto port_of = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    rows.push_back({port_of(local), port_of(remote), std::stoi(state, nullptr, 16),
                    std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)});
  }
  return rows;
}

// A collector address that drops every connect, as a collector whose
// accept backlog is full: a loopback listener with a backlog of 0 that never
// accepts, filled by one connection, so that the kernel drops later SYNs
// and their connects stay in flight.
class BlackHole {
 public:
  BlackHole() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    if (::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) port_ = 0;
  }
  ~BlackHole() {
    ::close(filler_);
    ::close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  // True once the filler waits in the queue: from then on connects hang.
  bool Ready() const {
    return port_ != 0 && WaitFor([this] {
             for (const TcpRow& row : TcpTable()) {
               if (row.local_port == port_ && row.state == kTcpListen && row.rx_queue >= 1) return true;
             }
             return false;
           });
  }
  bool ConnectInFlight() const {
    for (const TcpRow& row : TcpTable()) {
      if (row.remote_port == port_ && row.state == kTcpSynSent) return true;
    }
    return false;
  }
  int port() const { return port_; }

 private:
  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
};

// An upload that a test cuts waits longer than any of the test's limits
// unless the cut ends it; restored at the end of the scope.
class LongUploadWaits {
 public:
  static constexpr std::chrono::milliseconds kWait = 4 * test_support::kDefaultWaitMs;
  LongUploadWaits() { TcpUploader::SetRunningWaitsForTesting(kWait, kWait); }
  ~LongUploadWaits() {
    TcpUploader::SetRunningWaitsForTesting(std::chrono::milliseconds(TcpUploader::kConnectWaitMs),
                                           std::chrono::milliseconds(TcpUploader::kReceiveTimeoutMs));
  }
};

class Delivery : public testing::Test {
 protected:
  void SetUp() override {
    ConfigureSdk(dir_.path());
    db_ = DbFile();
    ASSERT_TRUE(collector_.Start());
    PointAtCollector(collector_.port());
  }
  std::string Frame(const std::string& code) {
    auto request = MakeVireloRequest(code, {{"event_time", "1"}, {"n", "1"}});
    return request->encoded;
  }
  std::string LogText() {
    Virelo::Logger::TearDownForTesting();
    return test_support::ReadFile(dir_.path() / "virelo_report.log");
  }

  test_support::TempDir dir_{"delivery"};
  std::filesystem::path db_;
  Collector collector_{delivery_test::PrivateKey()};
};

TEST_F(Delivery, CollectorRepliesJudged) {
  struct Case {
    ReplyMode mode;
    std::int32_t result;
    bool delivered;
    const char* log_text;  // the trace the judgement leaves, if any
  };
  const Case cases[] = {
      {ReplyMode::kVerdict, 0, true, nullptr},
      {ReplyMode::kVerdict, 7, true, nullptr},
      {ReplyMode::kVerdict, -1, false, nullptr},
      {ReplyMode::kNoDetail, -1, true, "Reponse_Parse_Failed_As_Success"},
      {ReplyMode::kGarbage, -1, true, "Reponse_Parse_Failed_As_Success"},
      {ReplyMode::kNoReply, -1, true, "Reponse_Empty_As_Success"},
  };
  for (const Case& c : cases) {
    collector_.SetReplyMode(c.mode);
    collector_.SetResult(c.result);
    auto request = MakeVireloRequest("ev_judge", {{"event_time", "1"}});
    std::string reply;
    ASSERT_TRUE(TcpUploader().Upload("127.0.0.1", collector_.port(), request->encoded, reply, true, {}));
    EXPECT_EQ(request->CheckResponse(reply), c.delivered) << static_cast<int>(c.mode) << " " << c.result;
  }
  EXPECT_EQ(collector_.Requests().size(), std::size(cases));
  EXPECT_TRUE(collector_.Errors().empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("Reponse_Parse_Failed_As_Success"), std::string::npos);
  EXPECT_NE(log.find("Reponse_Empty_As_Success"), std::string::npos);
}

// An attempt's outcome goes to the sink the request runs with, and only
// there: no transport is started here.
class RecordingSink final : public RequestOutcomeSink {
 public:
  void PostSuccess(std::shared_ptr<VireloRequest> request) override { delivered.push_back(std::move(request)); }
  void PostFailure(std::shared_ptr<VireloRequest> request) override { failed.push_back(std::move(request)); }
  bool running() const override { return true; }
  base::CancellationToken upload_cut() const override { return {}; }

  std::vector<std::shared_ptr<VireloRequest>> delivered;
  std::vector<std::shared_ptr<VireloRequest>> failed;
};

TEST_F(Delivery, RunReportsToTheSinkItRunsWith) {
  RecordingSink sink;
  auto accepted = MakeVireloRequest("ev_accepted", {{"event_time", "1"}});
  accepted->Run(sink);
  collector_.SetResult(-1);
  auto rejected = MakeVireloRequest("ev_rejected", {{"event_time", "1"}});
  rejected->Run(sink);
  auto invalid = MakeVireloRequest("ev_invalid", {{"event_time", "1"}});
  invalid->encoded.clear();
  invalid->Run(sink);
  ASSERT_EQ(sink.delivered.size(), 1u);
  EXPECT_EQ(sink.delivered[0], accepted);
  ASSERT_EQ(sink.failed.size(), 2u);
  EXPECT_EQ(sink.failed[0], rejected);
  EXPECT_EQ(sink.failed[1], invalid);
  EXPECT_EQ(accepted->run_count, 1u);
  EXPECT_EQ(collector_.Requests().size(), 2u);  // the invalid one sent nothing
}

TEST_F(Delivery, UploaderFailsOnRefusedConnectionAndEmptyBytes) {
  collector_.Stop();
  std::string reply;
  EXPECT_FALSE(TcpUploader().Upload("127.0.0.1", collector_.port(), Frame("x"), reply, true, {}));
  EXPECT_FALSE(TcpUploader().Upload("127.0.0.1", collector_.port(), "", reply, true, {}));
  EXPECT_FALSE(TcpUploader().Upload("name.invalid", collector_.port(), Frame("x"), reply, true, {}));
  EXPECT_FALSE(HttpUploader().Upload("127.0.0.1", collector_.port(), Frame("x"), reply, true, {}));
}

// A collector that reads the request and never answers ends the upload by
// the receive time-out: 3 s while the transport runs, 1 s while it stops.
TEST_F(Delivery, SilentCollectorTimesOut) {
  collector_.SetReplyMode(ReplyMode::kSilent);
  const std::string frame = Frame("ev_silent");
  std::string reply;
  auto start = Clock::now();
  EXPECT_FALSE(TcpUploader().Upload("127.0.0.1", collector_.port(), frame, reply, false, {}));
  const auto stopping = Clock::now() - start;
  start = Clock::now();
  EXPECT_FALSE(TcpUploader().Upload("127.0.0.1", collector_.port(), frame, reply, true, {}));
  const auto running = Clock::now() - start;
  EXPECT_GE(stopping, std::chrono::milliseconds(TcpUploader::kStoppingReceiveTimeoutMs - 50));
  EXPECT_LT(stopping, std::chrono::milliseconds(TcpUploader::kReceiveTimeoutMs - 100));
  EXPECT_GE(running, std::chrono::milliseconds(TcpUploader::kReceiveTimeoutMs - 50));
  EXPECT_EQ(collector_.Requests().size(), 2u);
  EXPECT_NE(LogText().find("recv failed with error: 11"), std::string::npos);  // EAGAIN
}

// An upload whose cut comes before it connects opens no connection.
TEST_F(Delivery, CutUploadSendsNothing) {
  base::CancellationSource cut;
  cut.Cancel();
  std::string reply;
  EXPECT_FALSE(TcpUploader().Upload("127.0.0.1", collector_.port(), Frame("ev_cut"), reply, true, cut.Token()));
  EXPECT_TRUE(collector_.Requests().empty());
  EXPECT_NE(LogText().find("upload ended by the transport's stop"), std::string::npos);
}

// The cut ends an upload at once, not delivered, wherever it waits: for a
// connect the collector never answers, or for the reply of a collector that
// read the request and stays silent (whose end of the connection the cut's
// own shutdown must not pass for an answer).
TEST_F(Delivery, CutEndsAnUploadInFlight) {
  const LongUploadWaits long_waits;
  BlackHole black_hole;
  ASSERT_TRUE(black_hole.Ready());
  collector_.SetReplyMode(ReplyMode::kSilent);
  struct Case {
    const char* waiting_for;
    int port;
    std::function<bool()> waiting;
  };
  const Case cases[] = {
      {"a connect", black_hole.port(), [&] { return black_hole.ConnectInFlight(); }},
      {"the reply", collector_.port(), [&] { return collector_.Requests().size() == 1; }},
  };
  for (const Case& c : cases) {
    base::CancellationSource cut;
    std::atomic<bool> ended{false};
    bool delivered = true;
    std::thread upload([&] {
      std::string reply;
      delivered = TcpUploader().Upload("127.0.0.1", c.port, Frame("ev_cut"), reply, true, cut.Token());
      ended = true;
    });
    EXPECT_TRUE(WaitFor(c.waiting)) << c.waiting_for;
    cut.Cancel();
    // Far shorter than the upload's own waits.
    EXPECT_TRUE(WaitFor([&] { return ended.load(); })) << c.waiting_for;
    upload.join();
    EXPECT_FALSE(delivered) << c.waiting_for;
  }
  EXPECT_FALSE(black_hole.ConnectInFlight());
}

TEST_F(Delivery, EventIsStoredUploadedAndDeleted) {
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(ReportEvent("ev_ok", {{"a", "1"}}));
  ASSERT_TRUE(collector_.WaitForRequests(1, test_support::kDefaultWaitMs));
  ASSERT_TRUE(WaitFor([&] { return Sql(db_, "SELECT count(*) FROM virelo_events") == "0"; }));
  TransportMgr::GetInstance().Stop();
  const auto requests = collector_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].events.size(), 1u);
  EXPECT_EQ(requests[0].events[0].event_code, "ev_ok");
  EXPECT_EQ(Param(requests[0].events[0], "a"), "1");
  EXPECT_EQ(Param(requests[0].events[0], "report_count"), "0");
  const std::string log = LogText();
  EXPECT_NE(log.find("Run_Request, event_code=ev_ok"), std::string::npos) << log;
  EXPECT_NE(log.find("Request_Succeed, event_code=ev_ok, log_id=, event_time=1700000000000, report_count=1"),
            std::string::npos)
      << log;
}

// A rejected request runs three times back to back (report_count 0, 1, 2 on
// the wire), then waits in the store with report_count 3 and running 0.
TEST_F(Delivery, RejectedRequestRunsThreeTimesThenWaits) {
  collector_.SetResult(-1);
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(ReportEvent("ev_rejected", {}));
  ASSERT_TRUE(WaitFor([&] { return Sql(db_, "SELECT report_count, running FROM virelo_events") == "3|0"; }));
  TransportMgr::GetInstance().Stop();
  const auto requests = collector_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Param(requests[i].events.at(0), "report_count"), std::to_string(i));
  }
  EXPECT_EQ(Sql(db_, "SELECT json_extract(CAST(event_content AS TEXT), '$.report_count') FROM virelo_events"), "3");
}

TEST_F(Delivery, WithoutStorageAFailingRequestIsDroppedAfterThreeRuns) {
  ConfigureSdk(dir_.path(), 5000, /*use_storage=*/false);
  collector_.SetResult(-1);
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(ReportEvent("ev_dropped", {}));
  ASSERT_TRUE(collector_.WaitForRequests(3, test_support::kDefaultWaitMs));
  TransportMgr::GetInstance().Stop();  // drained: nothing left in hand
  EXPECT_EQ(collector_.Requests().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(db_));
}

// The collector is down while one process reports: the rows stay; a later
// process (with the collector back on the same port) delivers them.
TEST_F(Delivery, RowsKeptWhileCollectorIsDownAreDeliveredByALaterProcess) {
  const int port = collector_.port();
  collector_.Stop();
  auto first = test_support::ChildProcess::Fork([&] {
    TransportMgr::GetInstance().Start();
    for (int i = 0; i < 3; ++i) ReportEvent("ev_later", {{"i", std::to_string(i)}});
    const bool waiting = WaitFor([&] {
      return Sql(db_, "SELECT count(*) FROM virelo_events WHERE report_count = 3 AND running = 0") == "3";
    });
    TransportMgr::GetInstance().Stop();
    return waiting ? 0 : 1;
  });
  ASSERT_EQ(first.Wait(), 0);

  Collector restarted(delivery_test::PrivateKey());
  ASSERT_TRUE(restarted.Start(port));
  TransportMgr::SetTimingForTesting(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(restarted.WaitForRequests(3, test_support::kDefaultWaitMs));
  ASSERT_TRUE(WaitFor([&] { return Sql(db_, "SELECT count(*) FROM virelo_events") == "0"; }));
  TransportMgr::GetInstance().Stop();
  std::set<std::string> seen;
  for (const auto& request : restarted.Requests()) {
    const auto& event = request.events.at(0);
    seen.insert(Param(event, "i"));
    EXPECT_EQ(Param(event, "report_count"), "3");  // as stored by the first process
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2"}));
}

// Stop waits its bounded time while an upload hangs; input that arrived
// after the worker's last cycle is stored waiting (running 0) and not sent;
// the row in flight stays running for a later process.
TEST_F(Delivery, StopWaitsBoundedAndStoresLeftoverInput) {
  ConfigureSdk(dir_.path(), 0);
  collector_.SetReplyMode(ReplyMode::kSilent);
  TransportMgr::SetTimingForTesting(std::chrono::seconds(60), std::chrono::seconds(60));
  ASSERT_TRUE(ReportEvent("ev_in_flight", {}));  // taken by the worker's first cycle
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(collector_.WaitForRequests(1, test_support::kDefaultWaitMs));
  // The worker now sleeps through its cycle.
  ASSERT_TRUE(ReportEvent("ev_left_a", {}));
  ASSERT_TRUE(ReportEvent("ev_left_b", {}));
  const auto start = Clock::now();
  TransportMgr::GetInstance().Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(Sql(db_, "SELECT event_code, report_count, running FROM virelo_events ORDER BY id"),
            "ev_in_flight|0|1\nev_left_a|0|0\nev_left_b|0|0");
  EXPECT_EQ(collector_.Requests().size(), 1u);
  // Input after the end is not stored at all, and a second Stop does nothing.
  ASSERT_TRUE(ReportEvent("ev_after_stop", {}));
  TransportMgr::GetInstance().Stop();
  EXPECT_EQ(Sql(db_, "SELECT count(*) FROM virelo_events"), "3");
}

// A stop signal during shut-down hurries the stop: its wait for the
// collector (here ten minutes, with the upload hanging) ends once the token
// is cancelled, and what is undelivered is stored as at the end of the wait.
TEST_F(Delivery, HurriedStopEndsItsWaitAndStoresWhatIsUndelivered) {
  constexpr std::int32_t kLongWaitMs = 600000;
  ConfigureSdk(dir_.path(), kLongWaitMs);
  collector_.SetReplyMode(ReplyMode::kSilent);
  TransportMgr::SetTimingForTesting(std::chrono::seconds(60), std::chrono::seconds(60));
  ASSERT_TRUE(ReportEvent("ev_in_flight", {}));
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(collector_.WaitForRequests(1, test_support::kDefaultWaitMs));
  ASSERT_TRUE(ReportEvent("ev_left", {}));
  base::CancellationSource hurry;
  // The signal comes while the stop waits (it clears running first).
  std::thread signal([&hurry] {
    (void)WaitFor([] { return !TransportMgr::GetInstance().running(); });
    hurry.Cancel();
  });
  const auto start = Clock::now();
  TransportMgr::GetInstance().Stop(hurry.Token());
  const auto stopped_after = Clock::now() - start;
  signal.join();
  EXPECT_LT(stopped_after, std::chrono::milliseconds(kLongWaitMs / 2));
  EXPECT_EQ(Sql(db_, "SELECT event_code, report_count, running FROM virelo_events ORDER BY id"),
            "ev_in_flight|0|1\nev_left|0|0");
}

// A request that fails three times while another process keeps the store
// locked is never written meanwhile; it stays in memory and gets its waiting
// row once the lock is gone.
TEST_F(Delivery, RequestFailingWhileTheStoreIsLockedGetsItsRowLater) {
  collector_.SetResult(-1);
  TransportMgr::SetTimingForTesting(std::chrono::milliseconds(20), std::chrono::seconds(60));
  TransportMgr::GetInstance().Start();
  delivery_test::StoreLock lock(db_);
  ASSERT_TRUE(lock.locked());
  ASSERT_TRUE(ReportEvent("ev_parked", {}));
  ASSERT_TRUE(collector_.WaitForRequests(3, test_support::kDefaultWaitMs));
  EXPECT_TRUE(lock.Release());
  EXPECT_TRUE(WaitFor([&] { return Sql(db_, "SELECT event_code, report_count, running FROM virelo_events") ==
                                   "ev_parked|3|0"; }))
      << Sql(db_, "SELECT event_code, report_count, running FROM virelo_events");
  TransportMgr::GetInstance().Stop();
  EXPECT_EQ(collector_.Requests().size(), 3u);
}

// A delivered request whose row cannot be deleted because another process
// holds the store: the stop does not wait for the lock (its own wait here is
// long), and the row is left for a later process to send once more.
TEST_F(Delivery, StopLeavesADeleteTheLockPreventsAndReturns) {
  constexpr int kLongStopWaitMs = 120000;
  ConfigureSdk(dir_.path(), kLongStopWaitMs);
  collector_.SetReplyMode(ReplyMode::kSilent);
  TransportMgr::SetTimingForTesting(std::chrono::milliseconds(20), std::chrono::seconds(60));
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(ReportEvent("ev_delivered", {}));
  ASSERT_TRUE(collector_.WaitForRequests(1, test_support::kDefaultWaitMs));
  ASSERT_EQ(Sql(db_, "SELECT event_code, running FROM virelo_events"), "ev_delivered|1");
  delivery_test::StoreLock lock(db_);
  ASSERT_TRUE(lock.locked());
  collector_.SetReplyMode(ReplyMode::kVerdict);
  // Logged once the worker took the success and tried the delete.
  ASSERT_TRUE(WaitFor([&] {
    return test_support::ReadFile(dir_.path() / "virelo_report.log").find("Request_Succeed, event_code=ev_delivered") !=
           std::string::npos;
  }));
  const auto start = Clock::now();
  TransportMgr::GetInstance().Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLongStopWaitMs / 2));
  EXPECT_TRUE(lock.Release());
  EXPECT_EQ(Sql(db_, "SELECT event_code FROM virelo_events"), "ev_delivered");
  EXPECT_EQ(collector_.Requests().size(), 1u);
}

// A process that starts while another one writes the store neither waits
// for that lock nor gives the store up: what it could not write meanwhile
// is written once the lock is gone.
TEST_F(Delivery, StartWhileAnotherProcessWritesTheStoreKeepsTheStore) {
  {
    RequestStorage made_before;
    ASSERT_TRUE(made_before.Init(report::StoredVireloConfig().db_dir, report::StoredVireloConfig().app_key));
  }
  collector_.SetResult(-1);
  TransportMgr::SetTimingForTesting(std::chrono::milliseconds(20), std::chrono::seconds(60));
  delivery_test::StoreLock lock(db_);
  ASSERT_TRUE(lock.locked());
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(ReportEvent("ev_started_under_lock", {}));
  ASSERT_TRUE(collector_.WaitForRequests(3, test_support::kDefaultWaitMs));
  EXPECT_TRUE(lock.Release());
  EXPECT_TRUE(WaitFor([&] { return Sql(db_, "SELECT event_code, report_count, running FROM virelo_events") ==
                                   "ev_started_under_lock|3|0"; }))
      << Sql(db_, "SELECT event_code, report_count, running FROM virelo_events");
  TransportMgr::GetInstance().Stop();
}

// A process about to end (a crash) has what was handed in written at once,
// without waiting for the worker's cycle.
TEST_F(Delivery, StoreInputNowWritesWithoutWaitingForTheCycle) {
  collector_.Stop();
  TransportMgr::SetTimingForTesting(std::chrono::seconds(60), std::chrono::seconds(60));
  EXPECT_FALSE(TransportMgr::GetInstance().StoreInputNow(Clock::now() + std::chrono::seconds(1)));  // not started
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(ReportEvent("ev_crash", {}));
  EXPECT_TRUE(TransportMgr::GetInstance().StoreInputNow(Clock::now() + test_support::kDefaultWaitMs));
  EXPECT_EQ(Sql(db_, "SELECT event_code, report_count, running FROM virelo_events"), "ev_crash|0|1");
  TransportMgr::GetInstance().Stop();
}

// Once Stop's wait is over, a collector that never answers holds it no
// longer: the connect in flight is cut (not waited for to its own end) and
// the request keeps its row for a later process.
TEST_F(Delivery, StopCutsAConnectInFlightAtTheEndOfItsWait) {
  const LongUploadWaits long_waits;
  BlackHole black_hole;
  ASSERT_TRUE(black_hole.Ready());
  ConfigureSdk(dir_.path(), 0);
  PointAtCollector(black_hole.port());
  TransportMgr::GetInstance().Start();
  ASSERT_TRUE(ReportEvent("ev_unanswered", {}));
  ASSERT_TRUE(WaitFor([&] { return black_hole.ConnectInFlight(); }));
  const auto start = Clock::now();
  TransportMgr::GetInstance().Stop();
  EXPECT_LT(Clock::now() - start, LongUploadWaits::kWait / 2);
  EXPECT_FALSE(black_hole.ConnectInFlight());
  EXPECT_EQ(Sql(db_, "SELECT event_code, report_count, running FROM virelo_events"), "ev_unanswered|0|1");
}

// A process about to end holds the transport before it hands in its last
// requests: they are stored waiting (running 0), for a later process, and
// never sent by this one, which could not delete their rows once sent.
TEST_F(Delivery, HeldTransportStoresWhatItIsHandedAndSendsNothing) {
  TransportMgr::SetTimingForTesting(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  TransportMgr::GetInstance().Start();
  TransportMgr::GetInstance().HoldUploads();
  ASSERT_TRUE(ReportEvent("ev_crash", {}));
  EXPECT_TRUE(TransportMgr::GetInstance().StoreInputNow(Clock::now() + test_support::kDefaultWaitMs));
  EXPECT_EQ(Sql(db_, "SELECT event_code, report_count, running FROM virelo_events"), "ev_crash|0|0");
  // The stop's whole wait (cycles and reloads every 20 ms) sends nothing:
  // the request stays in hand.
  TransportMgr::GetInstance().Stop();
  EXPECT_TRUE(collector_.Requests().empty());
  EXPECT_EQ(Sql(db_, "SELECT event_code, report_count, running FROM virelo_events"), "ev_crash|0|0");
}

TEST_F(Delivery, StopWithoutStartWaitsTheWholeTime) {
  ConfigureSdk(dir_.path(), 300);
  auto start = Clock::now();
  TransportMgr::GetInstance().Stop();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  start = Clock::now();
  TransportMgr::GetInstance().Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
}

// Requests go to the collector setting's host and port; without a setting to
// our own host's port 8081, and to 8081 of a host named without a port.
TEST(CollectorEndpoint, FromTheSettingOrTheDefault) {
  struct Case {
    const char* setting;  // nullptr: unset
    const char* host;
    int port;
  };
  const Case cases[] = {
      {nullptr, "collector.pelrin.invalid", 8081}, {"127.0.0.1:9999", "127.0.0.1", 9999},
      {"collector.example", "collector.example", 8081}, {"[::1]:7000", "::1", 7000},
      {"host:notaport", "host:notaport", 8081},
  };
  for (const Case& c : cases) {
    if (c.setting == nullptr) {
      unsetenv("PELRIN_COLLECTOR");
    } else {
      setenv("PELRIN_COLLECTOR", c.setting, 1);
    }
    const report::CollectorEndpoint endpoint = report::CurrentCollector();
    EXPECT_EQ(endpoint.host, c.host) << (c.setting ? c.setting : "unset");
    EXPECT_EQ(endpoint.port, c.port) << (c.setting ? c.setting : "unset");
  }
}

TEST(UploadPoolSize, ByHardwareThreads) {
  const std::pair<unsigned, std::size_t> table[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {64, 4}};
  for (const auto& [threads, size] : table) EXPECT_EQ(UploadPool::SizeForHardware(threads), size) << threads;
}

}  // namespace

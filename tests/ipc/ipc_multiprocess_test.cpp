// The messaging layer between two processes: this test process joins as the
// installer (10008) and talks to ipc_test_peer, which joins as the
// download-only installer (10011).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_query.h"
#include "ipc/ipc_send.h"
#include "ipc/ipc_statistics.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_chunk_storage.h"
#include "shm_fresh_storages.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using ipc::ClientType;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int32_t kEchoRequest = 60100;
constexpr int32_t kEchoReply = 60101;
constexpr std::chrono::milliseconds kPeerStartTimeout = std::chrono::seconds(15);
constexpr std::chrono::milliseconds kPeerStopTimeout = std::chrono::seconds(20);
// Upper bounds on waits leave this much room for a busy machine (a sanitized
// build with twice the cores' load took over 6 s for a 1-s query); the
// limits they are told apart from are far longer.
constexpr long kLoadAllowanceMs = 15000;
// The limit of a query that must end long before it.
constexpr int kLongQueryLimitMs = 60000;
constexpr auto kArrivalTimeout = std::chrono::seconds(10);
// The limit of a query the peer answers.
constexpr int kAnswerLimitMs = 30000;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The download-only installer in a process of its own, ready once its inited
// mutex exists.
class Peer {
 public:
  Peer()
      : stop_file_(dir_.path() / "stop"),
        child_(PELRIN_IPC_TEST_PEER, {"serve", std::to_string(static_cast<int>(ClientType::kPelrinInstallerDownloader)),
                                      stop_file_.string(), "60000"}) {}
  ~Peer() { Stop(); }

  bool WaitReady() {
    return test_support::WaitFor(
        [this] {
          return std::filesystem::exists(stop_file_.string() + ".ready") &&
                 IsIpcClientInited(ClientType::kPelrinInstallerDownloader,
                                   ipc::JoinsGlobalScope(ClientType::kPelrinInstallerDownloader));
        },
        kPeerStartTimeout);
  }
  // The peer's exit code; -1 when it did not end in time (it is killed).
  int Stop() {
    if (stopped_ || !child_.started()) return exit_code_;
    stopped_ = true;
    std::ofstream(stop_file_) << "stop";
    exit_code_ = child_.Wait(kPeerStopTimeout);
    if (exit_code_ == -1) child_.Kill();
    return exit_code_;
  }
  pid_t pid() const { return child_.pid(); }

 private:
  test_support::TempDir dir_{"ipc-peer"};
  std::filesystem::path stop_file_;
  test_support::ChildProcess child_;
  bool stopped_ = false;
  int exit_code_ = -1;
};

// Echo replies the peer sent back; handlers are registered for the life of
// the process, so what they fill lives as long.
struct EchoBox {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<json> echoes;
};
EchoBox& Echoes() {
  static EchoBox* box = new EchoBox();
  return *box;
}

class IpcTwoProcesses : public testing::Test {
 protected:
  void SetUp() override {
    IpcCenter::Instance().MsgHandler()->Register(
        {kEchoReply, [](std::shared_ptr<ipc::IpcPacket> p) {
           EchoBox& box = Echoes();
           std::lock_guard guard(box.lock);
           box.echoes.push_back(p->data);
           box.arrived.notify_all();
           return true;
         }});
    IpcCenter::Instance().Init(ClientType::kPelrinInstaller);
    ASSERT_GT(peer_.pid(), 0);
    ASSERT_TRUE(peer_.WaitReady());
  }
  void TearDown() override {
    IpcCenter::Instance().Uninit();
    EXPECT_EQ(peer_.Stop(), 0);
  }

  bool SendEcho(std::optional<uint64_t> to_pid, const json& data) {
    auto p = std::make_shared<ipc::IpcPacket>(ClientType::kPelrinInstallerDownloader,
                                              kEchoRequest, data, false);
    p->to_process_id = to_pid;
    return IpcSend(p, std::nullopt);
  }
  std::optional<json> NextEcho(std::chrono::milliseconds timeout) {
    EchoBox& box = Echoes();
    std::unique_lock guard(box.lock);
    if (!box.arrived.wait_for(guard, timeout, [&] { return !box.echoes.empty(); })) {
      return std::nullopt;
    }
    json j = box.echoes.front();
    box.echoes.pop_front();
    return j;
  }

  Peer peer_;
};

// An answered query ends with the answer, not at its limit; the limit is
// only what a loaded machine may need for the answer's round trip.
TEST_F(IpcTwoProcesses, StopDownloadQueryIsAnswered) {
  IpcQueryResult r = IpcQuery(ClientType::kPelrinInstallerDownloader, ipc::kQueryStopDownload,
                              json{{"channel_id", "ch-1"}}, kAnswerLimitMs);
  ASSERT_EQ(r.error, kIpcQueryOk);
  EXPECT_EQ(r.response.at("stopped"), true);
  EXPECT_EQ(r.response.at("channel_id"), "ch-1");
  EXPECT_EQ(r.response.at("pid"), peer_.pid());

  auto answer = ipc::IpcQuerier::Query<json>(ClientType::kPelrinInstallerDownloader,
                                             ipc::kQueryStopDownload,
                                             json{{"channel_id", "ch-2"}}, kAnswerLimitMs)
                    .get();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at("channel_id"), "ch-2");
}

TEST_F(IpcTwoProcesses, UnregisteredQueryTimesOut) {
  const auto start = Clock::now();
  IpcQueryResult r = IpcQuery(ClientType::kPelrinInstallerDownloader,
                              static_cast<ipc::QueryId>(4242), nullptr, 1000);
  const long elapsed = ElapsedMs(start);
  EXPECT_EQ(r.error, kIpcQueryTimeout);
  EXPECT_TRUE(r.response.is_null());
  EXPECT_GE(elapsed, 1000);
  // One receive slice past the timeout, with room for a loaded machine.
  EXPECT_LE(elapsed, 1000 + kLoadAllowanceMs);
  EXPECT_FALSE(ipc::IpcQuerier::Query<json>(ClientType::kPelrinInstallerDownloader,
                                            static_cast<ipc::QueryId>(4242), json(), 500)
                   .get()
                   .has_value());
}

TEST_F(IpcTwoProcesses, UninitEndsAWaitingQuery) {
  auto pending = std::async(std::launch::async, [] {
    return IpcQuery(ClientType::kPelrinInstallerDownloader, static_cast<ipc::QueryId>(4242),
                    nullptr, kLongQueryLimitMs);
  });
  // Mostly the query is waiting for its answer by now; on a loaded machine
  // it may still be on its way out, which must end the same way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  IpcCenter::Instance().Uninit();
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(1000 + kLoadAllowanceMs)), std::future_status::ready)
      << "not ended by Uninit";
  EXPECT_EQ(pending.get().error, kIpcQueryStopped);
  // Asked after Uninit: stopped at once, nothing sent.
  EXPECT_EQ(IpcQuery(ClientType::kPelrinInstallerDownloader, ipc::kQueryStopDownload,
                     json{{"channel_id", "x"}}, 5000)
                .error,
            kIpcQueryStopped);
}

TEST_F(IpcTwoProcesses, PacketForAnotherProcessIsNotDispatched) {
  const uint64_t other_pid = static_cast<uint64_t>(peer_.pid()) + 1000000;
  ASSERT_TRUE(SendEcho(other_pid, "not for you"));
  EXPECT_FALSE(NextEcho(std::chrono::milliseconds(1500)).has_value());

  ASSERT_TRUE(SendEcho(static_cast<uint64_t>(peer_.pid()), "for the peer"));
  auto echo = NextEcho(kArrivalTimeout);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->at("pid"), peer_.pid());
  EXPECT_EQ(echo->at("data"), "for the peer");

  ASSERT_TRUE(SendEcho(0, "any process"));
  echo = NextEcho(kArrivalTimeout);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->at("data"), "any process");
}

TEST_F(IpcTwoProcesses, PacketWithoutTargetPidReachesAnyProcess) {
  ASSERT_TRUE(SendEcho(std::nullopt, "no pid"));
  auto echo = NextEcho(kArrivalTimeout);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->at("data"), "no pid");
}

// Two processes of one type share its channel and both receive every
// packet; a target pid lets only that one through the filters.
TEST_F(IpcTwoProcesses, ProcessesOfOneTypeAllReceiveUnlessAPidIsGiven) {
  Peer second;
  ASSERT_GT(second.pid(), 0);
  ASSERT_TRUE(second.WaitReady());

  ASSERT_TRUE(SendEcho(0, "both"));
  std::set<int> pids;
  for (int i = 0; i < 2; ++i) {
    auto echo = NextEcho(kArrivalTimeout);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->at("data"), "both");
    pids.insert(echo->at("pid").get<int>());
  }
  EXPECT_EQ(pids, (std::set<int>{peer_.pid(), second.pid()}));

  ASSERT_TRUE(SendEcho(static_cast<uint64_t>(second.pid()), "second only"));
  auto echo = NextEcho(kArrivalTimeout);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->at("pid"), second.pid());
  EXPECT_FALSE(NextEcho(std::chrono::milliseconds(1000)).has_value());
  EXPECT_EQ(second.Stop(), 0);
}

TEST(IpcQueryRefused, TargetsWithoutChannelOrAbsentReturnAtOnce) {
  IpcCenter::Instance().Init(ClientType::kPelrinInstaller);
  for (ClientType to : {ClientType::kAppStoreSide, ClientType::kDAdUzorodo,
                        ClientType::kZUrOriroreru}) {
    const auto start = Clock::now();
    EXPECT_EQ(IpcQuery(to, ipc::kQueryStoreState, nullptr, kLongQueryLimitMs).error, kIpcQueryNotSent);
    EXPECT_LT(ElapsedMs(start), kLoadAllowanceMs);  // far below the timeout
  }
  IpcCenter::Instance().Uninit();
}

// Two runs of a process that counted receipts: 3 x 100 us, then 1 x 200 us,
// leave 4 receipts of 125 us on average.
TEST(IpcStatisticsAcrossRuns, ReceiptAveragesMergeOverRuns) {
  MultiInst::Instance().Init(u"Pelrin");
  const std::string type =
      std::to_string(static_cast<int>(ClientType::kPelrinInstallerDownloader));
  test_support::ChildProcess first(PELRIN_IPC_TEST_PEER, {"stats", type, "100", "3"});
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.Wait(kPeerStopTimeout), 0);
  test_support::ChildProcess second(PELRIN_IPC_TEST_PEER, {"stats", type, "200", "1"});
  ASSERT_TRUE(second.started());
  ASSERT_EQ(second.Wait(kPeerStopTimeout), 0);

  const WString text = RegReadString(platform::HKEY_CURRENT_USER, ipc::IpcStatsKeyPath(),
                                     u"ipc_recv_analysis_10", u"");
  EXPECT_EQ(WideToUtf8(text),
            R"([[{"from":10020,"msg_id":50002,"to":10011},{"avg_cost":125,"total":4}]])");
  EXPECT_EQ(WideToUtf8(RegReadString(platform::HKEY_CURRENT_USER, ipc::IpcStatsKeyPath(),
                                     u"ipc_send_analysis_10", u"")),
            "[]");
}

// A sibling that sends a control message and leaves the layer at once (its
// process then ends) does not take the message with it. The message travels
// in a chunk, whose storage lives only while some process has it open, and
// the receiver opens the storage only when it reads the message: here it
// reads only once the sender has had its chance to end.
class IpcLeavingSender : public shm_test::FreshChunkStorages {
 protected:
  // The storages earlier tests of this process mapped are of their own
  // environments.
  void SetUp() override { ASSERT_TRUE(ipc::ReleaseChunkStoragesForTesting()); }
};

TEST_F(IpcLeavingSender, ItsMessageIsReadAfterItLeft) {
  // As long as an ended sender takes to end; a sender that waits for its
  // message to be taken waits longer than this.
  constexpr std::chrono::milliseconds kSenderEndMs{1000};
  test_support::TempDir dir("ipc-leaving");
  const std::filesystem::path stop = dir.path() / "stop";
  // The receiver of a type of its own, in this process, that reads nothing
  // until told.
  auto receiver = ipc::ShmChannel::Open(ClientTypeName(ClientType::kGameService), true);
  ASSERT_TRUE(receiver->Connect(true));
  test_support::ChildProcess sender(
      PELRIN_IPC_TEST_PEER, {"send", std::to_string(static_cast<int>(ClientType::kUnknown)),
                             std::to_string(static_cast<int>(ClientType::kGameService)),
                             std::to_string(ipc::kMsgInstallCtrl), R"({"code":1})", stop.string(), "0"});
  ASSERT_TRUE(test_support::WaitFor([&] { return std::filesystem::exists(stop.string() + ".sent"); },
                                    kPeerStartTimeout));
  const int ended_before_the_read = sender.Wait(kSenderEndMs);
  ipc::ShmBuffer message = receiver->Receive(kAnswerLimitMs);
  ASSERT_FALSE(message.empty()) << "the sender's exit before the read: " << ended_before_the_read;
  const json packet =
      json::parse(ipc::WireText(reinterpret_cast<const char*>(message.data()), message.size()), nullptr, false);
  EXPECT_EQ(packet.value("data", json()), (json{{"code", 1}})) << packet.dump();
  message = ipc::ShmBuffer();
  EXPECT_EQ(sender.Wait(kPeerStopTimeout), 0);
  receiver->Close();
}

}  // namespace

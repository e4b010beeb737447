// The messaging layer inside one process: sending to the own type, the
// filters, handler registration and the refusals of IpcSend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/kernel_object_names.h"
#include "base/multi_inst.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_channel_handle.h"
#include "ipc/ipc_inited_mutex.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_query.h"
#include "ipc/ipc_receiver.h"
#include "ipc/ipc_send.h"
#include "ipc/ipc_statistics.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_segment.h"
#include "support/wait_for.h"

namespace {

using ipc::ClientType;
using ipc::IpcPacket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr ClientType kOwn = ClientType::kPelrinInstaller;
// How long a packet may take to arrive on a busy machine.
constexpr auto kArrivalTimeout = std::chrono::seconds(10);

// What the handlers of this process saw; lives as long as the handlers.
struct Inbox {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::pair<int32_t, json>> got;
};
Inbox& Received() {
  static Inbox* inbox = new Inbox();
  return *inbox;
}
bool Record(std::shared_ptr<IpcPacket> p) {
  Inbox& in = Received();
  std::lock_guard guard(in.lock);
  in.got.emplace_back(p->msg_id, p->data);
  in.arrived.notify_all();
  return true;
}
std::optional<std::pair<int32_t, json>> NextReceived(std::chrono::milliseconds timeout) {
  Inbox& in = Received();
  std::unique_lock guard(in.lock);
  if (!in.arrived.wait_for(guard, timeout, [&] { return !in.got.empty(); })) return std::nullopt;
  auto front = in.got.front();
  in.got.pop_front();
  return front;
}

std::shared_ptr<IpcPacket> ToSelf(int32_t msg_id, json data, bool handle_self) {
  return std::make_shared<IpcPacket>(kOwn, msg_id, std::move(data), handle_self);
}

class IpcCenterTest : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    IpcCenter::Instance().Init(kOwn);
  }
  void TearDown() override {
    IpcCenter::Instance().Uninit();
    // What a test's handlers got and the test did not take is no message
    // of the next test.
    Inbox& in = Received();
    std::lock_guard guard(in.lock);
    in.got.clear();
  }
};

TEST_F(IpcCenterTest, OwnPacketIsDispatchedOnlyWithHandleSelfIpc) {
  EXPECT_TRUE(IpcCenter::Instance().MsgHandler()->Register({61001, Record}));
  ASSERT_TRUE(IpcSend(ToSelf(61001, "dropped", false), std::nullopt));
  EXPECT_FALSE(NextReceived(std::chrono::milliseconds(1000)).has_value());
  ASSERT_TRUE(IpcSend(ToSelf(61001, "delivered", true), std::nullopt));
  auto got = NextReceived(kArrivalTimeout);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 61001);
  EXPECT_EQ(got->second, "delivered");
}

TEST_F(IpcCenterTest, FirstHandlerOfAMessageStays) {
  auto& handlers = *IpcCenter::Instance().MsgHandler();
  EXPECT_TRUE(handlers.Register({50002, Record}));
  EXPECT_FALSE(handlers.Register({50002, [](std::shared_ptr<IpcPacket>) -> bool {
                                    ADD_FAILURE() << "second handler ran";
                                    return false;
                                  }}));
  ASSERT_TRUE(IpcSend(ToSelf(50002, 1, true), std::nullopt));
  auto got = NextReceived(kArrivalTimeout);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, 1);
}

// A process joins the layer before it registers its handlers; what comes in
// between waits for its handler.
TEST_F(IpcCenterTest, MessageThatComesBeforeItsHandlerIsHandedToIt) {
  auto& handlers = *IpcCenter::Instance().MsgHandler();
  EXPECT_TRUE(handlers.Register({61010, Record}));
  ASSERT_TRUE(IpcSend(ToSelf(61011, "early", true), std::nullopt));
  // Packets are dispatched in the order they came: once the marker is
  // handled, the early one found no handler.
  ASSERT_TRUE(IpcSend(ToSelf(61010, "marker", true), std::nullopt));
  auto got = NextReceived(kArrivalTimeout);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, "marker");
  EXPECT_TRUE(handlers.Register({61011, Record}));
  got = NextReceived(kArrivalTimeout);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 61011);
  EXPECT_EQ(got->second, "early");
}

TEST_F(IpcCenterTest, ThrowingHandlerDoesNotEndTheProcess) {
  auto& handlers = *IpcCenter::Instance().MsgHandler();
  handlers.Register({61002, [](std::shared_ptr<IpcPacket>) -> bool {
                       throw std::runtime_error("handler failure");
                     }});
  handlers.Register({61003, Record});
  ASSERT_TRUE(IpcSend(ToSelf(61002, nullptr, true), std::nullopt));
  ASSERT_TRUE(IpcSend(ToSelf(61003, "after", true), std::nullopt));
  auto got = NextReceived(kArrivalTimeout);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, "after");
}

TEST_F(IpcCenterTest, MessagesRunOnTheirOwnThreadsAtOnce) {
  // Two handlers that each wait for the other: only concurrent threads
  // let both finish.
  static std::mutex lock;
  static std::condition_variable cv;
  static int entered = 0;
  IpcCenter::Instance().MsgHandler()->Register({61004, [](std::shared_ptr<IpcPacket> p) {
    std::unique_lock guard(lock);
    ++entered;
    cv.notify_all();
    if (cv.wait_for(guard, kArrivalTimeout, [] { return entered >= 2; })) {
      guard.unlock();
      Record(p);
    }
    return true;
  }});
  ASSERT_TRUE(IpcSend(ToSelf(61004, 1, true), std::nullopt));
  ASSERT_TRUE(IpcSend(ToSelf(61004, 2, true), std::nullopt));
  EXPECT_TRUE(NextReceived(kArrivalTimeout).has_value());
  EXPECT_TRUE(NextReceived(kArrivalTimeout).has_value());
}

TEST_F(IpcCenterTest, SendsToTypesWithoutChannelAreRefused) {
  for (int32_t to : {20001, 10007, 0, 12345}) {
    auto p = std::make_shared<IpcPacket>(static_cast<ClientType>(to), 80005, "x", true);
    EXPECT_FALSE(IpcSend(p, true)) << to;
    EXPECT_FALSE(IpcSend(p, false)) << to;
    EXPECT_FALSE(IpcSend(p, std::nullopt)) << to;
  }
  EXPECT_TRUE(IpcCenter::Instance().QualityMonitor()->SendStats().empty());
}

TEST_F(IpcCenterTest, ScopeTestedTargetThatHasNotJoinedIsNotSentTo) {
  auto p = std::make_shared<IpcPacket>(ClientType::kDAdUzorodo, 10011, json::object(), false);
  EXPECT_FALSE(IpcSend(p, std::nullopt));
  EXPECT_TRUE(IpcCenter::Instance().QualityMonitor()->SendStats().empty());
}

TEST_F(IpcCenterTest, SendWithoutReceiverFailsAndIsNotCountedWhenTargetAbsent) {
  // 10011 is not scope-tested: the send goes to the global scope and fails
  // for want of a receiver; nobody has joined as 10011, so nothing counts.
  auto p = std::make_shared<IpcPacket>(ClientType::kPelrinInstallerDownloader, 10011, 1, false);
  EXPECT_FALSE(IpcSend(p, std::nullopt));
  EXPECT_TRUE(IpcCenter::Instance().QualityMonitor()->SendStats().empty());
}

TEST_F(IpcCenterTest, SendsToTheOwnTypeAreCounted) {
  const bool scope = geteuid() == 0;
  ASSERT_TRUE(IpcSend(ToSelf(61005, 1, false), scope));
  ASSERT_TRUE(IpcSend(ToSelf(61005, 2, false), scope));
  EXPECT_FALSE(IpcSend(ToSelf(61005, 3, false), !scope));  // nobody receives there
  auto stats = IpcCenter::Instance().QualityMonitor()->SendStats();
  const ipc::IpcStatKey key{kOwn, kOwn, 61005};
  ASSERT_EQ(stats.count(key), 1u);
  EXPECT_EQ(stats[key].total, 2u);
  EXPECT_EQ(stats[key].success, 2u);
}

TEST_F(IpcCenterTest, TextThatIsNotUtf8IsRefused) {
  auto p = ToSelf(61006, std::string("bad \xC3 text"), true);
  EXPECT_FALSE(IpcSend(p, std::nullopt));
  EXPECT_TRUE(IpcCenter::Instance().QualityMonitor()->SendStats().empty());
}

TEST_F(IpcCenterTest, InitTwiceRegistersOnce) {
  IpcCenter::Instance().Init(ClientType::kPelrinInstallerDownloader);
  EXPECT_EQ(IpcCenter::Instance().OwnClientType(), kOwn);
  EXPECT_TRUE(IsIpcClientInited(kOwn, geteuid() == 0));
  EXPECT_FALSE(IsIpcClientInited(ClientType::kPelrinInstallerDownloader, geteuid() == 0));
}

TEST_F(IpcCenterTest, QueryToTheOwnTypeNeedsHandleSelfIpc) {
  IpcCenter::Instance().QueryResponser()->Register(
      {61007, [](const json& data) { return json{{"echo", data}}; }});
  IpcCenter::Instance().QueryResponser()->Register({61008, [](const json&) { return json(); }});

  auto r = IpcQuery(kOwn, static_cast<ipc::QueryId>(61007), "q", 1000);
  EXPECT_EQ(r.error, kIpcQueryTimeout);

  r = IpcQuery(kOwn, static_cast<ipc::QueryId>(61007), "q", 5000, std::nullopt, true);
  ASSERT_EQ(r.error, kIpcQueryOk);
  EXPECT_EQ(r.response, (json{{"echo", "q"}}));

  r = IpcQuery(kOwn, static_cast<ipc::QueryId>(61008), nullptr, 5000, std::nullopt, true);
  EXPECT_EQ(r.error, kIpcQueryOk);
  EXPECT_TRUE(r.response.is_null());
}

TEST_F(IpcCenterTest, ThrowingQueryHandlerLeavesTheAskerToItsTimeout) {
  IpcCenter::Instance().QueryResponser()->Register(
      {61009, [](const json&) -> json { throw std::runtime_error("no answer"); }});
  auto r = IpcQuery(kOwn, static_cast<ipc::QueryId>(61009), nullptr, 500, std::nullopt, true);
  EXPECT_EQ(r.error, kIpcQueryTimeout);
}

TEST_F(IpcCenterTest, ACancelEndsAQueryWaitingForAnAnswerThatNeverComes) {
  // The handler takes each question and holds its answer back until the
  // test lets it go, so the askers are left waiting.
  struct Held {
    std::mutex lock;
    std::condition_variable released_cv;
    int asked = 0;
    bool released = false;
  };
  auto held = std::make_shared<Held>();
  IpcCenter::Instance().QueryResponser()->Register({61012, [held](const json&) {
                                                      std::unique_lock guard(held->lock);
                                                      ++held->asked;
                                                      held->released_cv.wait(guard, [&] { return held->released; });
                                                      return json("too late");
                                                    }});
  const auto asked = [&held](int n) {
    return test_support::WaitFor([&] {
      std::lock_guard guard(held->lock);
      return held->asked >= n;
    });
  };
  constexpr uint64_t kNeverMs = 300000;  // past the test's own time limit

  base::CancellationSource cancel;
  IpcQueryResult result;
  std::thread asker([&] {
    result = IpcQuery(kOwn, static_cast<ipc::QueryId>(61012), nullptr, kNeverMs, std::nullopt, true, cancel.Token());
  });
  ASSERT_TRUE(asked(1));
  cancel.Cancel();
  asker.join();
  EXPECT_EQ(result.error, kIpcQueryStopped);
  EXPECT_TRUE(result.response.is_null());

  // The asynchronous form passes the token on.
  base::CancellationSource cancel_async;
  auto answer = ipc::IpcQuerier::Query<json>(kOwn, static_cast<ipc::QueryId>(61012), nullptr, kNeverMs,
                                             std::nullopt, true, cancel_async.Token());
  ASSERT_TRUE(asked(2));
  cancel_async.Cancel();
  EXPECT_FALSE(answer.get().has_value());

  {
    std::lock_guard guard(held->lock);
    held->released = true;
  }
  held->released_cv.notify_all();
}

TEST(IpcCenterLifecycle, SendBeforeInitAndAfterUninitIsRefused) {
  const bool scope = geteuid() == 0;
  EXPECT_FALSE(IpcSend(ToSelf(61010, 1, true), scope));
  IpcCenter::Instance().Uninit();  // without Init: nothing happens
  IpcCenter::Instance().Init(kOwn);
  EXPECT_TRUE(IpcSend(ToSelf(61010, 1, true), scope));
  IpcCenter::Instance().Uninit();
  EXPECT_FALSE(IsIpcClientInited(kOwn, scope));
  EXPECT_FALSE(IpcSend(ToSelf(61010, 1, true), scope));
  EXPECT_EQ(IpcQuery(kOwn, ipc::kQueryStopDownload, nullptr, 1000).error, kIpcQueryStopped);
}

// A wake-up of the channel is a semaphore count that any sleeping receiver
// of the channel may take. The stop of the layer wakes its receiver at once
// also while other receivers of the same channel (other objects here, other
// processes in the product) sleep beside it, wake at the same stop and go
// straight back to sleep: with a minute's receive slice, each Uninit is
// over long before the slice.
TEST(IpcCenterLifecycle, UninitEndsTheReceiversWaitAtOnceBesideOtherSleepingReceivers) {
  constexpr int kBystanders = 6;
  constexpr int kRounds = 5;
  constexpr uint64_t kSliceMs = 60000;
  // Far under the slice, far over an Uninit on a loaded machine.
  constexpr auto kUninitLimit = std::chrono::seconds(20);
  const std::string name = ClientTypeName(kOwn);
  const bool global = ipc::JoinsGlobalScope(kOwn);
  // The channel's count of sleeping receivers (shm_wait.h), read to know
  // that the layer's receiver sleeps.
  ipc::ShmSegment sleepers;
  ASSERT_TRUE(sleepers.Acquire(std::string(base::object_names::kShmConditionSleepersPrefix) +
                                   base::object_names::kShmWaiterConditionPrefix +
                                   base::object_names::kShmMessageWaiterPrefix + name,
                               sizeof(int32_t), global));
  const auto asleep = [&sleepers] {
    return std::atomic_ref<int32_t>(*static_cast<int32_t*>(sleepers.address())).load();
  };
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<ipc::ShmChannel>> bystanders;
  std::vector<std::thread> bystander_threads;
  for (int i = 0; i < kBystanders; ++i) {
    bystanders.push_back(ipc::ShmChannel::Open(name, global));
    ASSERT_TRUE(bystanders.back()->Connect(true));
  }
  for (auto& bystander : bystanders) {
    bystander_threads.emplace_back([&done, ch = bystander.get()] {
      while (!done.load()) (void)ch->Receive(kSliceMs);
    });
  }
  ipc::SetReceiveSliceForTesting(kSliceMs);
  for (int round = 0; round < kRounds && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    IpcCenter::Instance().Init(kOwn);
    EXPECT_TRUE(test_support::WaitFor([&] { return asleep() == kBystanders + 1; })) << asleep();
    auto uninit = std::async(std::launch::async, [] { IpcCenter::Instance().Uninit(); });
    EXPECT_EQ(uninit.wait_for(kUninitLimit), std::future_status::ready);
  }
  ipc::SetReceiveSliceForTesting(0);
  done = true;
  for (auto& bystander : bystanders) bystander->Disconnect();
  for (auto& t : bystander_threads) t.join();
}

TEST(IpcFilters, DecideByTargetTypeProcessAndSender) {
  IpcCenter::Instance().Init(kOwn);
  const uint64_t me = static_cast<uint64_t>(getpid());
  struct Case {
    ClientType to;
    std::optional<uint64_t> to_pid;
    std::optional<uint64_t> from_pid;
    std::optional<bool> handle_self;
    std::optional<std::string> reason;
  } cases[] = {
      {kOwn, 0, 1, std::nullopt, std::nullopt},
      {kOwn, me, 1, false, std::nullopt},
      {ClientType::kDAdUzorodo, 0, 1, false, "Target client not matched."},
      {kOwn, me + 1, 1, false, "Target pid not matched."},
      {kOwn, std::nullopt, 1, false, "Target pid not matched."},
      {kOwn, 0, me, false, "Skip self ipc message."},
      {kOwn, 0, me, std::nullopt, "Skip self ipc message."},
      {kOwn, 0, me, true, std::nullopt},
      {kOwn, 0, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    IpcPacket p;
    p.to = c.to;
    p.to_process_id = c.to_pid;
    p.from_process_id = c.from_pid;
    p.handle_self_ipc = c.handle_self;
    EXPECT_EQ(ipc::FilterReason(p), c.reason) << c.reason.value_or("passes");
    EXPECT_EQ(ipc::Filtered(std::make_shared<IpcPacket>(p)), c.reason.has_value());
  }
  IpcCenter::Instance().Uninit();
}

}  // namespace

namespace {

// Messages on the own channel that are not packets are dropped without being
// counted; a packet that follows is still delivered.
TEST_F(IpcCenterTest, MessagesThatAreNotPacketsAreDroppedUncounted) {
  IpcCenter::Instance().MsgHandler()->Register({61011, Record});
  const bool scope = geteuid() == 0;
  IpcChannelHandle raw(ClientTypeName(kOwn), scope, false);
  ASSERT_TRUE(raw.connected());
  const std::string not_json("not json", 9);
  const std::string no_data = ipc::ToWireBytes(json{{"from", 1}, {"to", 10008}, {"msg_id", 61011}});
  const std::string wrong_type =
      ipc::ToWireBytes(json{{"data", 1}, {"from", "1"}, {"to", 10008}, {"msg_id", 61011}});
  // Nested deep enough to exhaust the stack of whatever copies it.
  const std::string deep = R"({"data":)" + std::string(70000, '[') + std::string(70000, ']') +
                           R"(,"from":1,"to":10008,"msg_id":61011})" + std::string(1, '\0');
  // 4294967297 would read as 1, a real client type.
  const std::string too_big =
      ipc::ToWireBytes(json{{"data", 1}, {"from", 4294967297ull}, {"to", 10008}, {"msg_id", 61011}});
  EXPECT_TRUE(raw.Send(not_json, 0));
  EXPECT_TRUE(raw.Send(no_data, 0));
  EXPECT_TRUE(raw.Send(wrong_type, 0));
  EXPECT_TRUE(raw.Send(deep, 0));
  EXPECT_TRUE(raw.Send(too_big, 0));
  IpcPacket good;
  good.from = ClientType::kDAdUzorodo;
  good.to = kOwn;
  good.msg_id = 61011;
  good.data = "good";
  EXPECT_TRUE(raw.Send(ipc::ToWireBytes(good), 0));

  auto got = NextReceived(kArrivalTimeout);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, "good");
  auto recv = IpcCenter::Instance().QualityMonitor()->RecvStats();
  ASSERT_EQ(recv.size(), 1u);
  const ipc::IpcStatKey key{ClientType::kDAdUzorodo, kOwn, 61011};
  EXPECT_EQ(recv[key].total, 1u);
  EXPECT_EQ(recv[key].avg_cost, 0);  // no send time: cost 0
}

// The asker skips a reply that is not JSON and takes the valid one after it.
TEST_F(IpcCenterTest, QueryTakesTheFirstValidReply) {
  const bool scope = geteuid() == 0;
  const ClientType answerer = ClientType::kPelrinInstallerDownloader;
  IpcChannelHandle listen(ClientTypeName(answerer), scope, true);
  ASSERT_TRUE(listen.connected());
  auto pending = std::async(std::launch::async, [] {
    return IpcQuery(ClientType::kPelrinInstallerDownloader, ipc::kQueryStopDownload,
                    json{{"channel_id", "c"}}, 20000);
  });
  ipc::ShmBuffer question = listen.Receive(10000);
  ASSERT_FALSE(question.empty());
  auto packet = json::parse(ipc::WireText(reinterpret_cast<const char*>(question.data()),
                                          question.size()))
                    .get<IpcPacket>();
  EXPECT_EQ(packet.msg_id, ipc::kMsgQuery);
  EXPECT_EQ(packet.uac, scope);
  EXPECT_EQ(packet.handle_self_ipc, false);
  EXPECT_EQ(packet.data, (json{{"query_id", 50001}, {"data", {{"channel_id", "c"}}}}));
  ASSERT_TRUE(packet.response_channel.has_value());
  // "<program file name>-<GUID>"
  const std::string& channel = *packet.response_channel;
  ASSERT_GT(channel.size(), 37u);
  EXPECT_EQ(channel[channel.size() - 37], '-') << channel;
  EXPECT_EQ(channel.rfind("ipc_tests", 0), 0u) << channel;

  IpcChannelHandle reply(*packet.response_channel, *packet.uac, false);
  EXPECT_TRUE(reply.Send(std::string("{broken", 8), 0));
  EXPECT_TRUE(reply.Send(ipc::ToWireBytes(json{{"stopped", true}}), 0));
  IpcQueryResult r = pending.get();
  EXPECT_EQ(r.error, kIpcQueryOk);
  EXPECT_EQ(r.response, (json{{"stopped", true}}));
}

}  // namespace

namespace {

// A scope-tested target is reached in the scope where it has joined: its
// inited mutex and its receiver are stood in for here.
class ScopeTestedTarget : public IpcCenterTest, public testing::WithParamInterface<bool> {};

TEST_P(ScopeTestedTarget, IsReachedWhereItJoined) {
  const bool joined_global = GetParam();
  const ClientType target = ClientType::kDAdUzorodo;
  ipc::IpcInitedMutex inited;
  ASSERT_TRUE(inited.Create(IpcInitedMutexName(target, joined_global)));
  IpcChannelHandle there(ClientTypeName(target), joined_global, true);
  IpcChannelHandle elsewhere(ClientTypeName(target), !joined_global, true);
  ASSERT_TRUE(there.connected());
  ASSERT_TRUE(elsewhere.connected());

  auto p = std::make_shared<IpcPacket>(target, 32006, json{{"content", "x"}}, false);
  ASSERT_TRUE(IpcSend(p, std::nullopt));
  ipc::ShmBuffer got = there.Receive(10000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(json::parse(ipc::WireText(reinterpret_cast<const char*>(got.data()), got.size()))
                .get<IpcPacket>()
                .msg_id,
            32006);
  EXPECT_TRUE(elsewhere.Receive(0).empty());

  // Asked for the other scope, where it has not joined: refused.
  EXPECT_FALSE(IpcSend(p, !joined_global));
  auto stats = IpcCenter::Instance().QualityMonitor()->SendStats();
  const ipc::IpcStatKey key{kOwn, target, 32006};
  EXPECT_EQ(stats[key].total, 1u);
  EXPECT_EQ(stats[key].success, 1u);

  inited.Close();
  EXPECT_FALSE(IpcSend(p, std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(Scopes, ScopeTestedTarget, testing::Bool(),
                         [](const auto& info) { return info.param ? "Global" : "Local"; });

}  // namespace

namespace {

// A handler still running after Uninit finds the layer stopped and can
// still use it safely.
TEST(IpcCenterLifecycle, HandlerOutlivingUninitFindsTheLayerStopped) {
  static std::promise<void> handler_running;
  static std::promise<void> uninit_done;
  static std::promise<bool> late_send;
  IpcCenter::Instance().MsgHandler()->Register({61012, [](std::shared_ptr<IpcPacket>) {
    handler_running.set_value();
    uninit_done.get_future().wait();
    late_send.set_value(IpcSend(ToSelf(61012, "late", true), std::nullopt));
    return true;
  }});
  IpcCenter::Instance().Init(kOwn);
  ASSERT_TRUE(IpcSend(ToSelf(61012, "first", true), std::nullopt));
  ASSERT_EQ(handler_running.get_future().wait_for(kArrivalTimeout), std::future_status::ready);
  IpcCenter::Instance().Uninit();
  uninit_done.set_value();
  auto result = late_send.get_future();
  ASSERT_EQ(result.wait_for(kArrivalTimeout), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

}  // namespace

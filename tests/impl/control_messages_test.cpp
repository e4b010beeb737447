// The app store's control messages, sent by a real second process
// (ipc_test_peer) to this test process, which joins the messaging layer as
// an installer with a headless host; and the handlers' hold on their
// receiver, with packets handed to the dispatcher as the receiver does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "host_recorder.h"
#include "impl/control_messages.h"
#include "impl/headless_install_host.h"
#include "impl/install_impl.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_workers.h"
#include "support/child_process.h"
#include "support/fresh_messaging_layer.h"
#include "support/ipc_test_peer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using impl::AppInstallCtrl;
using impl::InstallCtrl;
using impl::InstallStatus;
using nlohmann::json;
using ipc::ClientType;

constexpr auto kPeerTimeout = std::chrono::seconds(60);

using test_support::RunPeer;

std::string Type(ClientType t) { return std::to_string(static_cast<int>(t)); }

// A task that only counts the controls it gets.
class ControlledTask : public impl::InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  std::int32_t Main() override { return impl::kInstOk; }
  void Cancel() override { ++cancels; }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }
  std::atomic<int> cancels{0}, pauses{0}, resumes{0};
};

class ControlMessages : public test_support::FreshMessagingLayer {
 protected:
  void Join(ClientType own, impl::ControlSettings settings) {
    MultiInst::Instance().Init(u"Pelrin");
    own_ = own;
    host_ = impl::HeadlessInstallHost::Create(settings, recorder_.Observer());
    task_ = std::make_shared<ControlledTask>(host_, impl::TaskSettings{});
    host_->AttachTask(task_);
    IpcCenter::Instance().Init(own);
  }
  int Send(int msg_id, const json& data) {
    return RunPeer({"send", Type(ClientType::kDAdUzorodo), Type(own_), std::to_string(msg_id), data.dump()});
  }
  std::string Query(const json& data) {
    test_support::TempDir dir;
    const auto answer = dir.path() / "answer";
    EXPECT_EQ(RunPeer({"query", Type(ClientType::kPelrinInstaller), Type(own_), "50001", data.dump(), "5000",
                       answer.string()}),
              0);
    return test_support::ReadFile(answer);
  }

  ClientType own_ = ClientType::kPelrinInstaller;
  impl_test::HostRecorder recorder_;
  std::shared_ptr<impl::HeadlessInstallHost> host_;
  std::shared_ptr<ControlledTask> task_;
};

json StoreState(const std::string& pkgname, const std::string& status) {
  return json{{"pkgname", pkgname},       {"actualPkgname", pkgname}, {"percent", "37.500000"},
              {"status", status},         {"completedLength", "3"},  {"totalLength", "8"},
              {"downloadSpeed", "1024"}, {"engineProgress", true}};
}

}  // namespace

// The program joins the layer at start-up and makes its host (which
// registers the control handlers) later: a control a sibling was told is
// queued in between reaches the host once it is there.
TEST_F(ControlMessages, AControlSentBeforeTheHostExistsReachesIt) {
  constexpr int32_t kMarker = 61020;
  MultiInst::Instance().Init(u"Pelrin");
  own_ = ClientType::kPelrinInstaller;
  IpcCenter::Instance().Init(own_);
  static std::atomic<bool> marked{false};
  ASSERT_TRUE(IpcCenter::Instance().MsgHandler()->Register({kMarker, [](std::shared_ptr<ipc::IpcPacket>) {
                                                              marked = true;
                                                              return true;
                                                            }}));
  ASSERT_EQ(Send(50002, json{{"code", 1}}), 0);
  // Packets are dispatched in the order they came: once the marker is
  // handled, the control found no handler.
  ASSERT_EQ(Send(kMarker, json{}), 0);
  ASSERT_TRUE(test_support::WaitFor([] { return marked.load(); }));
  host_ = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  EXPECT_TRUE(recorder_.WaitFor<InstallCtrl>([](const InstallCtrl& c) { return c.code == 1; }));
}

TEST_F(ControlMessages, AppStoreStatusReachesTheHostAsItsEvent) {
  Join(ClientType::kPelrinInstaller, impl::ControlSettings{});
  json broken = StoreState("com.broken", "Installed");
  broken.erase("actualPkgname");
  ASSERT_EQ(Send(50003, broken), 0);
  ASSERT_EQ(Send(50003, StoreState("com.skipped", "NoNeedUpdate")), 0);
  json full = StoreState("com.full", "Installing");
  full["engine_name"] = "kivoral";
  full["gameType"] = 2;
  full["code"] = 7;
  ASSERT_EQ(Send(50003, full), 0);
  ASSERT_EQ(Send(50003, StoreState("com.game", "Installed")), 0);

  const auto installed =
      recorder_.WaitFor<AppInstallCtrl>([](const AppInstallCtrl& c) { return c.pkgname == "com.game"; });
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->status, "app_install_complete");
  EXPECT_EQ(installed->percent, "37.500000");
  EXPECT_EQ(installed->completed_length, "3");
  EXPECT_EQ(installed->total_length, "8");
  EXPECT_EQ(installed->download_speed, "1024");
  EXPECT_TRUE(installed->engine_progress);
  EXPECT_EQ(installed->game_type, 0);
  EXPECT_EQ(installed->engine_name, "UNKNOWN");
  EXPECT_FALSE(installed->code);
  const auto other =
      recorder_.WaitFor<AppInstallCtrl>([](const AppInstallCtrl& c) { return c.pkgname == "com.full"; });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, "app_installing");
  EXPECT_EQ(other->engine_name, "kivoral");
  EXPECT_EQ(other->game_type, 2);
  EXPECT_EQ(other->code, 7);
  for (const auto& c : recorder_.All<AppInstallCtrl>()) {
    EXPECT_NE(c.pkgname, "com.broken");
    EXPECT_NE(c.pkgname, "com.skipped");
  }
}

TEST_F(ControlMessages, InstallControlsSteerTheTaskMeantForThem) {
  impl::ControlSettings settings;
  settings.app_id = "app-1";
  settings.sdk_product = "abc";
  Join(ClientType::kPelrinInstaller, settings);
  ASSERT_EQ(Send(50002, json{{"code", 1}, {"app_id", "app-1"}, {"source", "abc"}}), 0);
  ASSERT_TRUE(recorder_.WaitFor<InstallCtrl>([](const InstallCtrl& c) { return c.code == 1; }));
  EXPECT_EQ(task_->pauses, 1);
  // Another app's control reaches the host but not the task.
  ASSERT_EQ(Send(50002, json{{"code", 0}, {"app_id", "app-2"}, {"source", "abc"}}), 0);
  ASSERT_TRUE(recorder_.WaitFor<InstallCtrl>([](const InstallCtrl& c) { return c.code == 0; }));
  EXPECT_EQ(task_->resumes, 0);
  // A source of the wrong type counts as no source: not for this installer.
  ASSERT_EQ(Send(50002, json{{"code", 2}, {"app_id", "app-1"}, {"source", 5}}), 0);
  ASSERT_TRUE(recorder_.WaitFor<InstallCtrl>([](const InstallCtrl& c) { return c.code == 2; }));
  EXPECT_EQ(task_->cancels, 0);
  // Code 7 is passed on and ignored.
  ASSERT_EQ(Send(50002, json{{"code", 7}, {"app_id", "app-1"}, {"source", "abc"}}), 0);
  ASSERT_TRUE(recorder_.WaitFor<InstallCtrl>([](const InstallCtrl& c) { return c.code == 7; }));
  EXPECT_EQ(task_->pauses + task_->resumes + task_->cancels, 1);
}

TEST_F(ControlMessages, EnvironmentCheckResultsAndParameterChanges) {
  Join(ClientType::kPelrinInstaller, impl::ControlSettings{});
  const auto before = impl::EnvCheckStartTime.load();
  EXPECT_EQ(before, 0);
  ASSERT_EQ(Send(50005, json{{"result", 4}}), 0);
  const auto failed = recorder_.WaitFor<InstallStatus>([](const InstallStatus& s) { return s.state == 12; });
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->message);
  ASSERT_EQ(Send(50005, json{{"result", 4}, {"msg", "no vt"}}), 0);
  ASSERT_TRUE(recorder_.WaitFor<InstallStatus>(
      [](const InstallStatus& s) { return s.state == 12 && s.message == std::optional<std::string>("no vt"); }));
  ASSERT_EQ(Send(50005, json{{"result", 3}}), 0);
  ASSERT_TRUE(recorder_.WaitFor<InstallStatus>([](const InstallStatus& s) { return s.state == 9; }));
  ASSERT_EQ(Send(50005, json{{"result", 1}}), 0);
  ASSERT_EQ(Send(50004, json{{"app_id", "app-9"}, {"pseudo_protocol", "kivoral://x"}, {"show", true}}), 0);
  const auto params =
      recorder_.WaitFor<impl::InstallerParams>([](const impl::InstallerParams& p) { return p.app_id == "app-9"; });
  ASSERT_TRUE(params);
  EXPECT_EQ(params->pseudo_protocol, "kivoral://x");
  EXPECT_EQ(params->show, true);
  // The started check sets its time; nothing goes to the host for it.
  test_support::WaitFor([] { return impl::EnvCheckStartTime.load() != 0; });
  EXPECT_GT(impl::EnvCheckStartTime.load(), 0);
}

TEST_F(ControlMessages, StopDownloadIsAnsweredWithNullAndStopsOnlyItsChannel) {
  impl::ControlSettings settings;
  settings.install_action = 1;
  settings.channel_id = 100;
  settings.app_id = "app-1";
  settings.sdk_product = "abc";
  Join(ClientType::kPelrinInstallerDownloader, settings);
  // The responder runs before the answer leaves, so the count is final when
  // the peer has its answer.
  EXPECT_EQ(Query(json{{"channel_id", 200}}), "null");
  EXPECT_EQ(Query(nullptr), "null");
  EXPECT_EQ(Query(json{{"channel_id", "100"}}), "null");
  EXPECT_EQ(task_->cancels, 0);
  EXPECT_EQ(Query(json{{"channel_id", 100}}), "null");
  EXPECT_EQ(task_->cancels, 1);
}

TEST_F(ControlMessages, AFullInstallerDoesNotAnswerStopDownload) {
  Join(ClientType::kPelrinInstaller, impl::ControlSettings{});
  test_support::TempDir dir;
  const auto answer = dir.path() / "answer";
  ASSERT_EQ(RunPeer({"query", Type(ClientType::kPelrinInstallerDownloader), Type(ClientType::kPelrinInstaller),
                     "50001", "{\"channel_id\":719}", "500", answer.string()}),
            0);
  EXPECT_EQ(test_support::ReadFile(answer).rfind("no answer", 0), 0u);
  EXPECT_EQ(task_->cancels, 0);
}

using ControlHandlers = test_support::FreshMessagingLayer;

TEST_F(ControlHandlers, MalformedDataIsDroppedWithoutThrowing) {
  struct NullHost : impl::IInstallNotify {
    void NotifyInstallCtrl(const InstallStatus&) override { ++calls; }
    void NotifyAppInstallCtrl(const AppInstallCtrl&) override { ++calls; }
    void NotifyInstallerParamsChange(const impl::InstallerParams&) override { ++calls; }
    void OnInstallCtrl(const InstallStatus&) override {}
    void OnAppInstallCtrl(const AppInstallCtrl&) override {}
    void OnUserInstallCtrl(const InstallCtrl&) override { ++calls; }
    int calls = 0;
  } host;
  auto packet = [](json data) {
    auto p = std::make_shared<ipc::IpcPacket>();
    p->data = std::move(data);
    return p;
  };
  json no_actual = StoreState("p", "Installed");
  no_actual.erase("actualPkgname");
  json bad_bool = StoreState("p", "Installed");
  bad_bool["engineProgress"] = 1;
  EXPECT_FALSE(impl::HandleAppInstallStateMessage(&host, packet(no_actual)));
  EXPECT_FALSE(impl::HandleAppInstallStateMessage(&host, packet(bad_bool)));
  EXPECT_FALSE(impl::HandleAppInstallStateMessage(&host, packet(StoreState("p", "NoNeedUpdate"))));
  EXPECT_FALSE(impl::HandleAppInstallStateMessage(&host, packet(json::array())));
  EXPECT_FALSE(impl::HandleInstallCtrlMessage(&host, packet(json{{"code", "1"}})));
  EXPECT_FALSE(impl::HandleInstallCtrlMessage(&host, packet(json{{"code", 4294967297ull}})));  // not 1
  EXPECT_FALSE(impl::HandleInstallCtrlMessage(&host, packet(nullptr)));
  EXPECT_FALSE(impl::HandleInstallerParamsMessage(&host, packet(json{{"app_id", "a"}})));
  EXPECT_FALSE(impl::HandleCheckEnvironmentMessage(&host, packet(json{{"result", true}})));
  EXPECT_EQ(host.calls, 0);
  // A result outside 1 to 4 is taken and ignored; a mistyped optional member
  // counts as absent.
  EXPECT_TRUE(impl::HandleCheckEnvironmentMessage(&host, packet(json{{"result", 9}})));
  EXPECT_EQ(host.calls, 0);
  json odd_game = StoreState("p", "Installed");
  odd_game["gameType"] = "big";
  EXPECT_TRUE(impl::HandleAppInstallStateMessage(&host, packet(odd_game)));
  EXPECT_EQ(host.calls, 1);
}

namespace {

// A store status addressed to this process, as the receiver hands it on.
std::shared_ptr<ipc::IpcPacket> StoreStatePacket(const std::string& pkgname) {
  return std::make_shared<ipc::IpcPacket>(ClientType::kDAdUzorodo, ClientType::kPelrinInstaller,
                                          ipc::kMsgAppInstallState, StoreState(pkgname, "Installed"), true);
}

// What a receiver held by the handlers saw; shared, so it outlives the
// receiver. Any thread.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::string received;  // the package the receiver took in after its release

  bool WaitEntered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test_support::kDefaultWaitMs, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Holds each store status in its slot until the gate is released, as a
// receiver that a loaded machine slows down would.
class GatedReceiver final : public impl::IInstallNotify {
 public:
  explicit GatedReceiver(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void NotifyInstallCtrl(const InstallStatus&) override {}
  void NotifyAppInstallCtrl(const AppInstallCtrl& ctrl) override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->released; });
    gate_->received = ctrl.pkgname;
  }
  void OnInstallCtrl(const InstallStatus&) override {}
  void OnAppInstallCtrl(const AppInstallCtrl&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

 private:
  const std::shared_ptr<Gate> gate_;
};

}  // namespace

// The registration lasts as long as the process: a status that comes after
// its receiver went must not reach it.
TEST_F(ControlHandlers, AStatusForAReceiverThatWentIsDropped) {
  MultiInst::Instance().Init(u"Pelrin");
  auto receiver = std::make_shared<GatedReceiver>(std::make_shared<Gate>());
  impl::IInstallNotify::InitIpc(receiver, impl::ControlSettings{});
  IpcCenter::Instance().Init(ClientType::kPelrinInstaller);
  test_support::LogCapture log;
  receiver.reset();
  IpcCenter::Instance().MsgHandler()->Dispatch(StoreStatePacket("com.late"));
  ASSERT_TRUE(ipc::WaitForWorkers(test_support::kDefaultWaitMs.count()));
  IpcCenter::Instance().Uninit();
  EXPECT_EQ(log.StopAndReadLinesWith("ipc 50003 dropped: its receiver is gone").size(), 1u);
}

// The layer's stop waits for its handler threads only for a while; one that
// is still running keeps its receiver until it returns, whoever else lets go.
TEST_F(ControlHandlers, AHandlerStillRunningAfterTheLayerStoppedKeepsItsReceiver) {
  MultiInst::Instance().Init(u"Pelrin");
  auto gate = std::make_shared<Gate>();
  auto receiver = std::make_shared<GatedReceiver>(gate);
  const std::weak_ptr<impl::IInstallNotify> watch = receiver;
  impl::IInstallNotify::InitIpc(receiver, impl::ControlSettings{});
  IpcCenter::Instance().Init(ClientType::kPelrinInstaller);
  IpcCenter::Instance().MsgHandler()->Dispatch(StoreStatePacket("com.slow"));
  ASSERT_TRUE(gate->WaitEntered());
  IpcCenter::Instance().Uninit();  // gives up waiting for the held handler
  receiver.reset();                // as the program does after the layer's stop
  EXPECT_FALSE(watch.expired());
  gate->Release();
  ASSERT_TRUE(ipc::WaitForWorkers(test_support::kDefaultWaitMs.count()));
  EXPECT_TRUE(watch.expired());
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->received, "com.slow");
}

TEST(ControlRecords, JsonForms) {
  EXPECT_EQ(json(impl::QueryStopDownload{}).dump(), "null");
  EXPECT_EQ(json(impl::QueryStopDownload{std::uint64_t{719}}).dump(), "{\"channel_id\":719}");
  EXPECT_EQ(json(impl::InstallCtrl{2, "a", std::nullopt}).dump(), "{\"app_id\":\"a\",\"code\":2}");
  EXPECT_EQ(json(impl::CheckEnvironmentResultMessage{4, "x"}).dump(), "{\"msg\":\"x\",\"result\":4}");
  EXPECT_EQ(json(impl::InstallerParams{"a", "p", std::nullopt}).dump(), "{\"app_id\":\"a\",\"pseudo_protocol\":\"p\"}");
  EXPECT_EQ(json::parse("{\"channel_id\":5}").get<impl::QueryStopDownload>().channel_id, 5u);
  EXPECT_FALSE(json::parse("{\"channel_id\":-5}").get<impl::QueryStopDownload>().channel_id);
}

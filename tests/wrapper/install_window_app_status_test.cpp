// The app store's status of the app the installer brings along, sent as
// message 50003 by a real second process (ipc_test_peer, the store's side)
// to the installer window, which joins the messaging layer as the installer
// does. One window per test: the messaging layer starts once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/marks.h"
#include "impl/install_notify.h"
#include "impl/task_settings.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_client_type.h"
#include "status_window_fixture.h"
#include "support/ipc_test_peer.h"
#include "support/log_capture.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/test_skin.h"

namespace wrapper_test {
namespace {

using nlohmann::json;

constexpr char kAppId[] = "com.example.game";
// How long a sending store waits at most for the test to let it go.
constexpr long kPeerLifetimeMs = 120000;

using test_support::RunPeer;

// A store status as the store's side sends it.
json StoreState(const std::string& status, const std::string& percent = "0.000000") {
  return json{{"pkgname", kAppId},      {"actualPkgname", kAppId}, {"percent", percent},
              {"status", status},       {"completedLength", "1"}, {"totalLength", "2"},
              {"downloadSpeed", "1024"}, {"engineProgress", true}};
}

}  // namespace

class AppStatusDisplay : public StatusWindowTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StatusWindowTest::SetUp());
    // Nothing here may reach past loopback: a backend that refuses at once.
    backend_url_.emplace("PELRIN_BACKEND_URL", "https://127.0.0.1:9");
    g_global_config->ctrl_flags = kCtrlShowAppInstallProgress;
    g_global_config->source.app_id = kAppId;
    g_global_config->source.display_name = "Example";
  }

  void TearDown() override {
    ReleaseStores();
    // The layer started by the test stops with it.
    IpcCenter::Instance().Uninit();
    StatusWindowTest::TearDown();
    messaging_.reset();
    backend_url_.reset();
  }

  std::optional<test_support::ScopedSetting> backend_url_;
  std::optional<JoinedMessaging> messaging_;

  void Open() {
    ASSERT_NO_FATAL_FAILURE(OpenInstalling());
    window_->SetProgressFactor(0.18);
    impl::IInstallNotify::InitIpc(window_, impl::ReadControlSettings());
    messaging_.emplace();
  }

  // A store joined to the layer that sent one status and stays until let go.
  struct JoinedStore {
    std::unique_ptr<test_support::TempDir> dir = std::make_unique<test_support::TempDir>("app-status-peer");
    std::string stop = (dir->path() / "stop").string();
    std::future<int> peer;
  };

  JoinedStore StartStore(const json& data) {
    JoinedStore store;
    store.peer = std::async(std::launch::async, [data, stop = store.stop] {
      return RunPeer({"send", "20001", "10008", "50003", data.dump(), stop, std::to_string(kPeerLifetimeMs)});
    });
    return store;
  }

  // Lets every joined store go and serves the window until they have left.
  void ReleaseStores() {
    for (JoinedStore& store : joined_) std::ofstream(store.stop) << "stop";
    for (JoinedStore& store : joined_) {
      ASSERT_TRUE(Pump([&] { return store.peer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      ASSERT_EQ(store.peer.get(), 0);
    }
    joined_.clear();
  }

  // Sends the store status from the store's side and serves the window
  // until `shown` holds. The store stays joined until then, as the store
  // does: the status is larger than a slot, and its chunk storage would go
  // with a sender that left before the window had it open.
  void Send(const json& data, const std::function<bool()>& shown) {
    joined_.push_back(StartStore(data));
    const bool was_shown = Pump(shown);
    ASSERT_NO_FATAL_FAILURE(ReleaseStores());
    ASSERT_TRUE(was_shown) << data.dump();
  }

  // Sends a status whose arrival shows nothing on the window. Its store
  // stays joined until a later Send's status has shown: the window takes the
  // statuses in the order they were queued, so by then it has taken this one.
  void SendUnseen(const json& data) {
    joined_.push_back(StartStore(data));
    JoinedStore& store = joined_.back();
    ASSERT_TRUE(Pump([&] {
      return std::filesystem::exists(store.stop + ".sent") ||
             store.peer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << data.dump();
  }

  std::vector<JoinedStore> joined_;

  bool TextIs(const std::string& text) { return window_->IsAlive() && StatusLabel()->GetText() == text; }
};

TEST_F(AppStatusDisplay, TheDownloadIsShownAsTheAppsShareAndLocksTheCloseButtonAboveNinetyPercent) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Send(StoreState("active", "0.5"), [&] { return TextIs("正在下载Pelrin组件...　59.00%"); });
  EXPECT_EQ(Bar()->GetValue(), 59);
  EXPECT_TRUE(window_->Installing());
  EXPECT_TRUE(CloseButton()->IsEnabled());

  Send(StoreState("active", "0.95"), [&] { return TextIs("正在下载Pelrin组件...　95.90%"); });
  EXPECT_EQ(Bar()->GetValue(), 95);
  EXPECT_TRUE(window_->CloseLocked());
  EXPECT_FALSE(CloseButton()->IsEnabled());

  // Back at or below 90 %: the lock goes, and the button can be used again.
  Send(StoreState("active", "0.9"), [&] { return TextIs("正在下载Pelrin组件...　91.80%"); });
  EXPECT_FALSE(window_->CloseLocked());
  EXPECT_TRUE(CloseButton()->IsEnabled());

  // Another app's status changes nothing (it would have ended the window).
  json other = StoreState("Installed");
  other["pkgname"] = "com.other.game";
  other["actualPkgname"] = "com.other.game";
  SendUnseen(other);
  // A fraction that is no number is not shown.
  SendUnseen(StoreState("active", "half"));
  Send(StoreState("active", "0.25"), [&] { return TextIs("正在下载Pelrin组件...　38.50%"); });
  EXPECT_TRUE(window_->IsAlive());

  Send(StoreState("complete"), [&] { return TextIs("正在下载Pelrin组件...　100.00%"); });
  EXPECT_TRUE(window_->CloseLocked());
  EXPECT_EQ(Bar()->GetValue(), 38);  // only the SDK engine's end fills the bar

  Send(StoreState("Installing"), [&] { return TextIs("正在安装Example，请稍候..."); });
  EXPECT_EQ(Bar()->GetValue(), 100);
  json without_name = StoreState("BeginInstall");
  without_name["engineProgress"] = false;
  Send(without_name, [&] { return TextIs("正在安装，请稍候..."); });

  // Installed: the hand-over (nothing to launch here) and the end.
  Send(StoreState("Installed"), [&] { return !window_->IsAlive(); });
  EXPECT_FALSE(window_->Installing());
  EXPECT_TRUE(Cards().empty());
}

TEST_F(AppStatusDisplay, TheSdkEnginesDownloadEndIsTheEndOfTheInstall) {
  g_global_config->install_ui = 1;
  g_global_config->sdk_product = "RozeZev";
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_FALSE(MarkFlag(u"vavid.sdk.mark").IsSet());
  json complete = StoreState("complete");
  complete["engine_name"] = "VADav";
  Send(complete, [&] { return Bar()->GetValue() == 100; });
  EXPECT_EQ(StatusLabel()->GetText(), "正在下载Pelrin组件...　100.00%");
  EXPECT_TRUE(MarkFlag(u"vavid.sdk.mark").IsSet());
  EXPECT_FALSE(CloseButton()->IsEnabled());
  window_->Render();
  test_support::TempDir dir;
  ASSERT_TRUE(window_->SaveToPng((dir.path() / "status_complete.png").string()));
  ui_test::ExpectMatchesGoldenIn("tests/wrapper/golden", dir.path() / "status_complete.png", "status_complete.png");
}

TEST_F(AppStatusDisplay, AnEngineAppsDownloadEndStartsTheEngine) {
  g_global_config->source.app_type = 1;
  ASSERT_NO_FATAL_FAILURE(Open());
  Send(StoreState("complete"), [&] { return TextIs("正在启动虚拟化组件，请稍候..."); });
  EXPECT_TRUE(window_->Installing());
  EXPECT_TRUE(window_->CloseLocked());
}

TEST_F(AppStatusDisplay, APauseBeforeAnyDownloadIsIgnoredAndOneDuringItAsksToClose) {
  test_support::LogCapture log;
  card_answer_ = wrapper::kCardResultCancel;
  ASSERT_NO_FATAL_FAILURE(Open());
  SendUnseen(StoreState("paused"));
  Send(StoreState("active", "0.1"), [&] { return TextIs("正在下载Pelrin组件...　26.20%"); });
  // Now the store stops: the window asks to close, the quit card comes (the
  // test answers "取消", so the window stays).
  Send(StoreState("removed"), [&] { return !Cards().empty(); });
  EXPECT_EQ(Cards().at(0).card_id, "quit_install_card");
  EXPECT_FALSE(window_->Installing());
  EXPECT_TRUE(window_->IsAlive());
  EXPECT_EQ(log.StopAndReadLinesWith("not start install yet. ignore app ctrl msg state app_download_pause").size(),
            1u);
}

struct StoreErrorCase {
  const char* status;
  int code;
  const char* card_title;  // null: no card
  const char* card_content;
};

// The case as its test's name shows it: the same in every build.
void PrintTo(const StoreErrorCase& c, std::ostream* out) { *out << c.status << ' ' << c.code; }

class AppStoreErrors : public AppStatusDisplay, public testing::WithParamInterface<StoreErrorCase> {};

TEST_P(AppStoreErrors, AnErrorShowsItsCardAndEnds) {
  const StoreErrorCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Open());
  Send(StoreState("active", "0.95"), [&] { return window_->CloseLocked(); });
  json error = StoreState(c.status);
  error["code"] = c.code;
  Send(error, [&] { return !window_->IsAlive(); });
  EXPECT_FALSE(window_->Installing());
  const auto cards = Cards();
  if (c.card_title == nullptr) {
    EXPECT_TRUE(cards.empty());
    return;
  }
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].card_id, "install_app_failed_card");
  EXPECT_EQ(cards[0].source_card_id, "installing_card");
  EXPECT_EQ(cards[0].title, c.card_title);
  EXPECT_EQ(cards[0].content, c.card_content);
}

INSTANTIATE_TEST_SUITE_P(
    StoreCodes, AppStoreErrors,
    testing::Values(StoreErrorCase{"error", 50000005, "环境检测不支持", "当前设备无法运行软件，期待您再次回来"},
                    StoreErrorCase{"InstallError", 50000001, "软件下架", "Example系统维护中，暂不支持使用，敬请谅解"},
                    StoreErrorCase{"error", 7, "Example安装失败", "请重新安装，错误码7"},
                    // A start the store refused ends without a card.
                    StoreErrorCase{"INIT", 50000003, nullptr, nullptr}));

TEST_F(AppStatusDisplay, AnErrorOnANewInstallWithTheUninstallBitUninstalls) {
  test_support::LogCapture log;
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress | kCtrlUninstallOnFailure;
  ASSERT_NO_FATAL_FAILURE(Open());
  json error = StoreState("error");
  error["code"] = 50000001;
  Send(error, [&] { return !window_->IsAlive(); });
  const auto cards = Cards();
  ASSERT_EQ(cards.size(), 1u);
  // The generic card with the code, whatever the code.
  EXPECT_EQ(cards[0].title, "Example安装失败");
  EXPECT_EQ(cards[0].content, "请重新安装，错误码50000001");
  EXPECT_EQ(log.StopAndReadLinesWith("uninstaller not exist.").size(), 1u);
}

}  // namespace wrapper_test

// The end of the installer window: the task reports state 8 and the window
// hands over to the product (the test product, installed as Pelrin.exe in
// the product's versioned folder), in the three ways the install source
// asks for: at once, through the product's environment check, or by asking
// the product to install the app and waiting until the user closes it.
// Also the exact "openDeviceCheck" command and the app's details.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <list>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/event_sink.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "common/data_fetch/app_detail_fetch.h"
#include "impl/install_notify.h"
#include "impl/task_settings.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_client_type.h"
#include "platform/paths.h"
#include "status_window_fixture.h"
#include "support/backend_fixture.h"
#include "support/child_process.h"
#include "support/ipc_test_peer.h"
#include "support/log_capture.h"
#include "support/proc_files.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "test_backend/backend_api.h"
#include "test_backend/test_backend.h"
#include "tool/check_environment.h"
#include "tool/continue_install_task.h"
#include "tool/installer_flags.h"
#include "wrapper/install_window/device_check_command.h"
#include "wrapper/install_window/product_exit_watch.h"

namespace wrapper_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kAppId[] = "com.example.game";
constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The command for kAppId with the check asked for in the app-install mode.
constexpr char kDeviceCheckCommand[] =
    "kivoral://client/openDeviceCheck?isSdk=0&source=installer&pkgname=com.example.game&silent=1&report_info="
    "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Atrue%2C%22is_show_progress%22%3Atrue%7D";

impl::InstallStatus Installing(std::optional<std::int32_t> component_type, std::optional<double> percent) {
  impl::InstallStatus s;
  s.state = impl::kStateInstalling;
  s.component_type = component_type;
  s.percent = percent;
  return s;
}


using test_support::RunPeer;

}  // namespace

TEST(OpenDeviceCheckCommand, IsTheTemplateWithThePackageAsItIsAndTheFlagsEncoded) {
  tool::InstallerFlags flags;
  flags.is_show_progress = true;
  flags.is_request_envtest = true;
  EXPECT_EQ(wrapper::BuildOpenDeviceCheckCommand(kAppId, flags), kDeviceCheckCommand);
  EXPECT_EQ(wrapper::BuildOpenDeviceCheckCommand("", tool::InstallerFlags{}),
            "kivoral://client/openDeviceCheck?isSdk=0&source=installer&pkgname=&silent=1&report_info="
            "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Afalse%2C%22is_show_progress%22%3Afalse%7D");
  // A package name that would add keys to the command is encoded whole.
  const std::string forged = wrapper::BuildOpenDeviceCheckCommand("a&silent=0#x y", tool::InstallerFlags{});
  EXPECT_NE(forged.find("&pkgname=a%26silent%3D0%23x%20y&silent=1&"), std::string::npos) << forged;
  EXPECT_EQ(forged.find("silent=0"), std::string::npos);
  // Dots, digits and underscores stay as they are.
  EXPECT_NE(wrapper::BuildOpenDeviceCheckCommand("com.a_b.c9", tool::InstallerFlags{}).find("&pkgname=com.a_b.c9&"),
            std::string::npos);
}

// The product installed in this test's environment (the test product as its
// Pelrin.exe), and what it records of its starts and messages.
class Completion : public StatusWindowTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StatusWindowTest::SetUp());
    Set("PELRIN_BACKEND_URL", "https://127.0.0.1:9");
    MultiInst& layout = MultiInst::Instance();
    ASSERT_TRUE(RegWriteString(platform::HKEY_LOCAL_MACHINE, layout.GetKeyPath(100), u"Version", u"5.2.0.1001"));
    program_ = platform::ToHostPath(layout.GetComponentPath(100, true) + u"\\Pelrin.exe").value();
    test_support::CopyProgram(PELRIN_TEST_PRODUCT, program_);
    record_ = record_dir_.path() / "product.jsonl";
    Set("PELRIN_TEST_PRODUCT_RECORD", record_.string());
    Set("PELRIN_TEST_PRODUCT_LIFETIME_MS", "120000");
    Set("PELRIN_TEST_PRODUCT_IPC", "1");
    g_global_config->install_path_given = true;
    g_global_config->install_layout.Set(base::InstallLayoutBeside(u"C:\\Program Files\\Velmora\\Pelrin"));
    wrapper::SetProductExitTimesForTesting(50ms, 50ms);
    // The product-exit watcher asks about this test's products only, not
    // those other tests of the machine run meanwhile.
    wrapper::SetProductRunsProbeForTesting([this] { return AProductRuns(); });
    diagnosis::SetEnvCheckPollIntervalForTesting(50ms);
  }

  // Whether a product this test started, or the hand-over started, runs.
  bool AProductRuns() const {
    for (const json& start : Entries("start")) {
      const char state = test_support::ProcessState(start.at("pid").get<pid_t>());
      if (state != '\0' && state != 'Z') return true;
    }
    return false;
  }

  void TearDown() override {
    IpcCenter::Instance().Uninit();
    StatusWindowTest::TearDown();
    messaging_.reset();
    // After the window, which may still hand over as it goes.
    EXPECT_TRUE(EndProducts(program_));
    wrapper::SetProductExitTimesForTesting(0ms, 0ms);
    wrapper::SetProductRunsProbeForTesting({});
  }

  void Open() {
    ASSERT_NO_FATAL_FAILURE(OpenInstalling());
    impl::IInstallNotify::InitIpc(window_, impl::ReadControlSettings());
    messaging_.emplace();
  }

  std::vector<json> Entries(const std::string& event) const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("event", "") == event) out.push_back(entry);
    }
    return out;
  }

  std::vector<std::string> MessagesReceived() const {
    std::vector<std::string> out;
    for (const json& m : Entries("message")) out.push_back(m.at("data").at("content").get<std::string>());
    return out;
  }

  // The product running and ready for messages, started by the test.
  void StartProduct() {
    product_.emplace(program_.string(), std::vector<std::string>{program_.string()});
    ASSERT_TRUE(test_support::WaitFor([&] { return !Entries("joined").empty(); }));
  }

  void StopProduct() {
    ASSERT_TRUE(product_.has_value());
    // A product the completion starts again ends on its own soon: it may
    // record its start after TearDown has looked.
    Set("PELRIN_TEST_PRODUCT_LIFETIME_MS", "2000");
    product_->Signal(SIGTERM);
    EXPECT_GE(product_->Wait(), 0);
  }

  // Serves the window until the product has `count` messages.
  bool ProductGotMessages(std::size_t count) {
    return Pump([&] { return MessagesReceived().size() >= count; });
  }

  // Sets `name` until the test ends.
  void Set(const std::string& name, const std::string& value) { settings_.emplace_back(name, value); }

  fs::path program_;
  test_support::TempDir record_dir_;
  fs::path record_;
  std::optional<test_support::ChildProcess> product_;
  std::list<test_support::ScopedSetting> settings_;
  std::optional<JoinedMessaging> messaging_;
};

TEST_F(Completion, OutsideTheAppInstallModeTheProductIsBroughtUpAndTheWindowEnds) {
  ASSERT_NO_FATAL_FAILURE(StartProduct());
  ASSERT_NO_FATAL_FAILURE(Open());
  Play(Status(impl::kStateInstalling));
  Play(Status(impl::kStateComplete));
  ASSERT_TRUE(WindowEnds());
  ASSERT_TRUE(ProductGotMessages(1));
  const auto messages = MessagesReceived();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("kivoral://client/windowActive?qiv_downloader_channel_id=719&", 0), 0u) << messages[0];
  bool reported = false;
  for (const auto& [name, params] : base::RecentEvents()) {
    if (name == "installer_launch_store") reported = params.at("protocol") == messages[0];
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(Cards().empty());
}

TEST_F(Completion, WithPullUpTypeZeroTheWindowJustEnds) {
  g_global_config->source.pullup_type = 0;
  ASSERT_NO_FATAL_FAILURE(StartProduct());
  ASSERT_NO_FATAL_FAILURE(Open());
  Play(Status(impl::kStateComplete));
  ASSERT_TRUE(WindowEnds());
  EXPECT_TRUE(MessagesReceived().empty());
}

TEST_F(Completion, TheEnvironmentCheckPathRecordsTheInstallOpensTheCheckAndHandsTheAppOverOnceItPassed) {
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress | kCtrlCheckEnvironment;
  g_global_config->source.app_id = kAppId;
  // The product's check runs (it says so every 100 ms), so the watcher
  // keeps waiting for its result.
  Set("PELRIN_TEST_PRODUCT_ENV_CHECK_MS", "100");
  ASSERT_NO_FATAL_FAILURE(StartProduct());
  ASSERT_NO_FATAL_FAILURE(Open());
  // A new install whose source asked the store not to start with Windows.
  g_global_config->source.auto_start_market = 0;
  Play(Status(impl::kStateComplete));
  ASSERT_TRUE(ProductGotMessages(1));
  EXPECT_EQ(MessagesReceived().at(0), kDeviceCheckCommand);
  EXPECT_TRUE(window_->IsAlive());
  EXPECT_TRUE(window_->EnvWatcherRuns());
  // Recorded to go on after a restart: the task file and the logon entry.
  const auto task = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->count, 1);
  EXPECT_EQ(json::parse(task->installer_param).at("app_id"), kAppId);
  EXPECT_FALSE(RegReadString(platform::HKEY_CURRENT_USER, kRunKey, u"PelrinInstaller", u"").empty());

  // The product reports that its check passed (message 50005, result 3).
  auto peer = std::async(std::launch::async, [] {
    return RunPeer({"send", "10020", "10008", "50005", json{{"result", 3}}.dump()});
  });
  ASSERT_TRUE(ProductGotMessages(2));
  EXPECT_EQ(peer.get(), 0);
  EXPECT_TRUE(window_->EnvCheckHandled());
  EXPECT_FALSE(window_->EnvWatcherRuns());
  EXPECT_TRUE(window_->Installing());
  // The record is gone, the app went to the product, the watch runs.
  EXPECT_FALSE(TryGetContinueInstallTaskInfo().has_value());
  EXPECT_TRUE(RegReadString(platform::HKEY_CURRENT_USER, kRunKey, u"PelrinInstaller", u"").empty());
  const std::string install = MessagesReceived().at(1);
  EXPECT_EQ(install.rfind("kivoral://app/installAndNoticeDownloader?qiv_downloader_channel_id=719&pkgname="
                          "com.example.game&",
                          0),
            0u)
      << install;
  EXPECT_NE(install.find("%22show_env_check%22%3Afalse"), std::string::npos) << install;
  EXPECT_TRUE(window_->ProductExitWatchRuns());

  // The user closes the product: the window completes and ends.
  StopProduct();
  ASSERT_TRUE(Pump([&] { return !window_->IsAlive(); }, test_support::kDefaultWaitMs));
}

TEST_F(Completion, TheFourthContinuationStillChecksButRecordsNothing) {
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress | kCtrlCheckEnvironment;
  g_global_config->source.app_id = kAppId;
  g_global_config->auto_continue_count = 3;
  Set("PELRIN_TEST_PRODUCT_ENV_CHECK_MS", "100");
  ASSERT_NO_FATAL_FAILURE(StartProduct());
  ASSERT_NO_FATAL_FAILURE(Open());
  g_global_config->source.auto_start_market = 0;
  Play(Status(impl::kStateComplete));
  ASSERT_TRUE(ProductGotMessages(1));
  EXPECT_EQ(MessagesReceived().at(0), kDeviceCheckCommand);
  EXPECT_TRUE(window_->EnvWatcherRuns());
  EXPECT_FALSE(TryGetContinueInstallTaskInfo().has_value());
  EXPECT_TRUE(RegReadString(platform::HKEY_CURRENT_USER, kRunKey, u"PelrinInstaller", u"").empty());
}

TEST_F(Completion, WithoutTheCheckTheProductInstallsTheAppAndTheWindowWaitsUntilItCloses) {
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress;
  g_global_config->source.app_id = kAppId;
  ASSERT_NO_FATAL_FAILURE(StartProduct());
  ASSERT_NO_FATAL_FAILURE(Open());
  window_->SetProgressFactor(0.18);
  Play(Installing(std::nullopt, std::nullopt));
  Play(Status(impl::kStateComplete));
  ASSERT_TRUE(ProductGotMessages(1));
  const std::string install = MessagesReceived().at(0);
  EXPECT_EQ(install.rfind("kivoral://app/installAndNoticeDownloader?", 0), 0u) << install;
  EXPECT_NE(install.find("%22show_env_check%22%3Afalse"), std::string::npos) << install;
  EXPECT_TRUE(window_->ProductExitWatchRuns());
  // While the product runs the window stays on its installing page.
  for (int i = 0; i < 20; ++i) ui::MessageLoop::ForThisThread().RunPending();
  EXPECT_TRUE(window_->IsAlive());
  EXPECT_EQ(window_->CurrentCard(), "installing_card");

  StopProduct();
  ASSERT_TRUE(Pump([&] { return !window_->IsAlive(); }, test_support::kDefaultWaitMs));
  EXPECT_EQ(window_->CurrentCard(), "install_complete_card");
}

TEST_F(Completion, AProductThatNeverRunsLetsTheWindowCompleteAtTheFirstLook) {
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress;
  g_global_config->source.app_id = kAppId;
  // Started by the hand-over, the product is gone at once.
  Set("PELRIN_TEST_PRODUCT_LIFETIME_MS", "1");
  ASSERT_NO_FATAL_FAILURE(Open());
  Play(Status(impl::kStateComplete));
  ASSERT_TRUE(Pump([&] { return !window_->IsAlive(); }, test_support::kDefaultWaitMs));
  EXPECT_EQ(window_->CurrentCard(), "install_complete_card");
  // The product was started (it records its start on its own time).
  EXPECT_TRUE(test_support::WaitFor([&] { return !Entries("start").empty(); }));
}

TEST_F(Completion, AWindowThatEndsFirstIsLeftAloneByTheWatcher) {
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress;
  g_global_config->source.app_id = kAppId;
  ASSERT_NO_FATAL_FAILURE(StartProduct());
  ASSERT_NO_FATAL_FAILURE(Open());
  Play(Status(impl::kStateComplete));
  ASSERT_TRUE(ProductGotMessages(1));
  ASSERT_TRUE(window_->ProductExitWatchRuns());
  // The window ends while the product still runs.
  window_->Exit();
  ASSERT_TRUE(WindowEnds());
  StopProduct();
  // The watch ends on its own (nothing to post to) or with the window
  // object; it never starts the product again.
  window_.reset();
  EXPECT_EQ(Entries("start").size(), 1u);
}

TEST_F(Completion, AnAppThatCannotBeHandedOverFailsWithExitCode105) {
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress;
  g_global_config->source.app_id = kAppId;
  // No product program at all: nothing can be started.
  fs::remove(program_);
  ASSERT_NO_FATAL_FAILURE(Open());
  Play(Status(impl::kStateComplete));
  ASSERT_TRUE(Pump([&] { return StatusLabel()->GetText() == "安装失败，请重试[105]"; }));
  EXPECT_EQ(g_global_config->exit_code.load(), 105);
  bool reported = false;
  for (const auto& [name, params] : base::RecentEvents()) {
    if (name == "ry_error" && params.at("error_code") == "105") reported = true;
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(window_->IsAlive());
  EXPECT_FALSE(window_->ProductExitWatchRuns());
}

// The app's details from the backend, and its logo, for the app-install
// mode: through a parameter change that arrives while the window is hidden.
class AppDetailFetch : public StatusWindowTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StatusWindowTest::SetUp());
    ASSERT_TRUE(test_support::StartTrustedBackend(backend_, state_.path()));
    backend_url_.emplace("PELRIN_BACKEND_URL", backend_.BaseUrl());
    backend_.AddFile("/icons/game.png", LogoBytes());
    const json detail{{"pkg_name", kAppId},
                      {"app_name", "星河"},
                      {"icon", backend_.BaseUrl() + "/icons/game.png"},
                      {"downloader_icon", backend_.BaseUrl() + "/icons/game.png"},
                      {"game_type", 2}};
    const json answer = json{{"data", {{"apps", {{kAppId, detail}, {"a/b", detail}}}}}};
    backend_.AddRoute("POST", test_backend::kAppDetailPath, test_backend::CannedAnswer(200, answer.dump()));
    backend_.AddRoute("POST", test_backend::kAppDetailTestHostPath, test_backend::CannedAnswer(200, answer.dump()));
  }

  void TearDown() override {
    StatusWindowTest::TearDown();
    // The details this backend gave stay cached for the process otherwise.
    data::ClearAppDetailsForTesting();
  }

  // A real PNG: the skin's own default logo.
  static std::string LogoBytes() {
    const auto zip = tool::SkinZip();
    std::string error;
    auto skin = ui::SkinArchive::OpenFromMemory("logo", std::vector<std::uint8_t>(zip->begin(), zip->end()), &error);
    return skin->Read("img/sdk_qiv.png").value_or(std::string());
  }

  void SendParams(const std::string& app_id) {
    impl::InstallerParams params;
    params.app_id = app_id;
    params.pseudo_protocol = "kivoral://app/fromStore?x=1";
    window_->NotifyInstallerParamsChange(params);
    ASSERT_TRUE(Pump([&] { return window_->OutstandingRecords() == 0; }));
  }

  test_support::TempDir state_{"backend"};
  test_backend::TestBackend backend_;
  std::optional<test_support::ScopedSetting> backend_url_;
};

TEST_F(AppDetailFetch, ANewAppWhileHiddenBringsItsNameTypeAndLogo) {
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  ASSERT_FALSE(window_->IsWindowVisible());
  SendParams(kAppId);
  const InstallSource source = g_global_config->SourceSnapshot();
  EXPECT_EQ(source.app_id, kAppId);
  EXPECT_EQ(source.client_pseudo_protocol, "kivoral://app/fromStore?x=1");
  EXPECT_EQ(source.display_name, "星河");
  EXPECT_EQ(source.app_type, 2);
  EXPECT_EQ(window_->DisplayName(), u"星河");
  auto* name = window_->GetPaintManager().FindControlAs<ui::Label>("app_install_name_label");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->GetText(), "星河");
  // The logo was downloaded into the install-resources folder.
  const WString logo = window_->AppLogoPath();
  ASSERT_FALSE(logo.empty());
  EXPECT_NE(WideToUtf8(logo).find("install-resources\\com.example.game.png"), std::string::npos);
  const auto host = platform::ToHostPath(logo);
  ASSERT_TRUE(host && fs::file_size(*host) == LogoBytes().size());
  EXPECT_EQ(window_->GetPaintManager().FindControl("app_label")->GetBkImage(), WideToUtf8(logo));
}

TEST_F(AppDetailFetch, AVisibleWindowOnlyFollowsTheVisibilityAskedFor) {
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  window_->ShowWindow(true);
  impl::InstallerParams params;
  params.app_id = kAppId;
  params.pseudo_protocol = "kivoral://app/fromStore?x=1";
  window_->NotifyInstallerParamsChange(params);
  ASSERT_TRUE(Pump([&] { return window_->OutstandingRecords() == 0; }));
  EXPECT_EQ(g_global_config->SourceSnapshot().app_id, "");
  EXPECT_EQ(g_global_config->SourceSnapshot().client_pseudo_protocol, "");
  // Hidden by the store: now the same parameters are taken.
  params.show = false;
  window_->NotifyInstallerParamsChange(params);
  ASSERT_TRUE(Pump([&] { return window_->OutstandingRecords() == 0; }));
  EXPECT_FALSE(window_->IsWindowVisible());
  EXPECT_EQ(g_global_config->SourceSnapshot().app_id, kAppId);
}

TEST_F(AppDetailFetch, AnAppIdThatIsNoFileNameGetsNoLogoAndThePlaceholderIsNotLookedUp) {
  test_support::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  SendParams("a/b");
  EXPECT_EQ(window_->DisplayName(), u"星河");
  EXPECT_TRUE(window_->AppLogoPath().empty());
  EXPECT_EQ(window_->GetPaintManager().FindControl("app_label")->GetBkImage(), "img/sdk_qiv.png");
  SendParams("com.rizureve.install.any");
  const auto lines = log.StopAndReadLines();
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("FetchAppDetail return."), 1);
  EXPECT_EQ(count("FetchAppDetail app id is no file name, no icon: a/b"), 1);
}

}  // namespace wrapper_test

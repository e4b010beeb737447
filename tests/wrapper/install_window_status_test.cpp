// What the installer window shows of its task: a scripted task reports each
// state from its own thread through the engine's notification path, and the
// rendered window's texts, bar, close button, cards and end are checked row
// by row; the key states are also drawn and compared with goldens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/event_sink.h"
#include "global_config/global_config.h"
#include "platform/window.h"
#include "status_window_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_skin.h"

namespace {

using wrapper_test::StatusWindowTest;

constexpr char kGoldenFolder[] = "tests/wrapper/golden";
constexpr ui::Argb kFailureColour = 0xFFFF0055;

impl::InstallStatus Downloading(std::optional<double> percent) {
  impl::InstallStatus s;
  s.state = impl::kStateDownloading;
  s.percent = percent;
  return s;
}

impl::InstallStatus Installing(std::optional<std::int32_t> component_type, std::optional<double> percent) {
  impl::InstallStatus s;
  s.state = impl::kStateInstalling;
  s.component_type = component_type;
  s.percent = percent;
  return s;
}

}  // namespace

namespace wrapper_test {

class TaskStatusDisplay : public StatusWindowTest {
 protected:
  void ExpectGolden(const std::string& name) {
    window_->Render();
    test_support::TempDir dir;
    ASSERT_TRUE(window_->SaveToPng((dir.path() / name).string()));
    ui_test::ExpectMatchesGoldenIn(kGoldenFolder, dir.path() / name, name);
  }
};

TEST_F(TaskStatusDisplay, DownloadingShowsTheTasksPercentTimesTheFactor) {
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  // States 1, 2 and 4 change nothing.
  const std::string first = StatusLabel()->GetText();
  Play(Status(impl::kStateStart));
  Play(Status(impl::kStateDownloadStart));
  EXPECT_EQ(StatusLabel()->GetText(), first);

  Play(Downloading(45.0));
  EXPECT_EQ(StatusLabel()->GetText(), "正在下载Pelrin组件...\u300045.00%");
  EXPECT_EQ(StatusLabel()->GetText(), "正在下载Pelrin组件...　45.00%");
  EXPECT_EQ(Bar()->GetValue(), 45);
  EXPECT_TRUE(CloseButton()->IsEnabled());
  ExpectGolden("status_downloading_45.png");

  Play(Status(impl::kStateDownloadComplete));
  EXPECT_EQ(Bar()->GetValue(), 45);
  // Without a percent: 0.00 and the bar back at 0.
  Play(Downloading(std::nullopt));
  EXPECT_EQ(StatusLabel()->GetText(), "正在下载Pelrin组件...　0.00%");
  EXPECT_EQ(Bar()->GetValue(), 0);
  // Truncated toward zero.
  Play(Downloading(99.99));
  EXPECT_EQ(StatusLabel()->GetText(), "正在下载Pelrin组件...　99.99%");
  EXPECT_EQ(Bar()->GetValue(), 99);
}

TEST_F(TaskStatusDisplay, InTheAppInstallModeTheTaskHasItsShareOfTheBar) {
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress;
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  window_->SetProgressFactor(0.18);
  Play(Downloading(50.0));
  EXPECT_EQ(StatusLabel()->GetText(), "正在下载Pelrin组件...　9.00%");
  EXPECT_EQ(Bar()->GetValue(), 9);
}

TEST_F(TaskStatusDisplay, InstallingLocksTheCloseButtonAndShowsTheComponentProgress) {
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  Play(Status(impl::kStateInstallStart));
  EXPECT_TRUE(window_->CloseLocked());
  EXPECT_FALSE(CloseButton()->IsEnabled());

  Play(Installing(1, 45.0));
  EXPECT_EQ(StatusLabel()->GetText(), "正在安装Pelrin，请稍候...　45.00%");
  EXPECT_EQ(Bar()->GetValue(), 45);
  ExpectGolden("status_installing.png");

  // No component: the preparing text, the bar still moves.
  Play(Installing(std::nullopt, 60.0));
  EXPECT_EQ(StatusLabel()->GetText(), "正在准备所需环境");
  EXPECT_EQ(Bar()->GetValue(), 60);
  // No percent: the bar goes to the task's whole share.
  Play(Installing(2, std::nullopt));
  EXPECT_EQ(StatusLabel()->GetText(), "正在安装Pelrin，请稍候...");
  EXPECT_EQ(Bar()->GetValue(), 100);

  // Installed: the lock's flag goes, the button stays disabled.
  Play(Status(impl::kStateInstalled));
  EXPECT_FALSE(window_->CloseLocked());
  EXPECT_FALSE(CloseButton()->IsEnabled());
  EXPECT_TRUE(window_->IsAlive());
  EXPECT_TRUE(Cards().empty());
}

TEST_F(TaskStatusDisplay, AFailureShowsItsTextInTheErrorColourAndTheWindowStays) {
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  Play(Status(impl::kStateInstallStart));
  g_global_config->exit_code = 6;
  Play(Status(impl::kStateError));
  EXPECT_EQ(StatusLabel()->GetText(), "网络下载失败，请检查网络后重新安装[6]");
  EXPECT_EQ(StatusLabel()->GetTextColor(), kFailureColour);
  // Unlocked: the user closes the window.
  EXPECT_TRUE(CloseButton()->IsEnabled());
  EXPECT_FALSE(window_->CloseLocked());
  ExpectGolden("status_failed.png");
  ui::MessageLoop::ForThisThread().RunPending();
  EXPECT_TRUE(window_->IsAlive());
  EXPECT_TRUE(Cards().empty());
}

TEST_F(TaskStatusDisplay, TheFailureTextFollowsTheExitCodeAndTheSdkWindow) {
  struct Case {
    std::int32_t install_ui;
    std::int32_t exit_code;
    std::int32_t state;
    const char* text;
  } cases[] = {
      {0, 1, impl::kStateError, "网络下载失败，请检查网络后重新安装[1]"},
      {0, 2, impl::kStateError, "网络下载失败，请检查网络后重新安装[2]"},
      {0, 5, impl::kStateError, "安装失败，请重试[5]"},
      {0, 102, impl::kStateCancelled, "安装失败，请重试[102]"},
      {1, 6, impl::kStateError, "安装失败，请重新尝试下载[6]"},
      {1, 5, impl::kStateCancelled, "安装失败，请重新尝试下载[5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g_global_config->install_ui = c.install_ui;
    ASSERT_NO_FATAL_FAILURE(OpenInstalling());
    g_global_config->exit_code = c.exit_code;
    Play(Status(c.state));
    EXPECT_EQ(StatusLabel()->GetText(), c.text);
    EXPECT_EQ(StatusLabel()->GetTextColor(), kFailureColour);
    EXPECT_TRUE(window_->IsAlive());
    task_->Cancel();
    window_->DestroyWindow();
  }
  EXPECT_TRUE(Cards().empty());
}

TEST_F(TaskStatusDisplay, AFailedNewInstallWithTheUninstallBitShowsItsCardUninstallsAndEnds) {
  test_support::LogCapture log;
  g_global_config->ctrl_flags = kCtrlUninstallOnFailure;
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  g_global_config->exit_code = 3;
  Play(Status(impl::kStateError));
  EXPECT_EQ(StatusLabel()->GetText(), "安装失败，请重试[3]");
  ASSERT_TRUE(WindowEnds());
  const auto cards = Cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].card_id, "install_failed_card");
  EXPECT_EQ(cards[0].source_card_id, "installing_card");
  EXPECT_EQ(cards[0].title, "Pelrin安装失败");
  EXPECT_EQ(cards[0].content, "请重新安装");
  // The uninstaller was asked for (none is installed here).
  EXPECT_EQ(log.StopAndReadLinesWith("uninstaller not exist.").size(), 1u);
}

TEST_F(TaskStatusDisplay, AnotherInstallerRunningShowsTheStartUpCardAndEnds) {
  struct Case {
    const char* sdk_product;
    const char* title;
    const char* content;
  } cases[] = {
      {"", "下载提示", "检测到有另一安装进程运行中。"},
      {"RozeZev", "提示", "检测到Kivoral引擎已在运行中，请稍候"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    cards_.clear();
    g_global_config->sdk_product = c.sdk_product;
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    ASSERT_NO_FATAL_FAILURE(OpenInstalling());
    Play(Status(impl::kStateAnotherInstallerRunning));
    ASSERT_TRUE(WindowEnds());
    const auto cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].card_id, "existing_install_card");
    // As at start-up: no page behind it.
    EXPECT_EQ(cards[0].source_card_id, "none_card");
    EXPECT_EQ(cards[0].title, c.title);
    EXPECT_EQ(cards[0].content, c.content);
  }
}

TEST_F(TaskStatusDisplay, HandedOverEndsTheWindowWithoutACard) {
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  Play(Status(impl::kStateHandedOver));
  EXPECT_TRUE(WindowEnds());
  EXPECT_TRUE(Cards().empty());
}

TEST_F(TaskStatusDisplay, EnvironmentCheckResultsWithoutTheCheckBitChangeNothing) {
  test_support::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  Play(Status(impl::kStateEnvCheckPassed));
  Play(Status(impl::kStateEnvCheckCancelled));
  Play(Status(impl::kStateEnvCheckTimeout));
  ui::MessageLoop::ForThisThread().RunPending();
  EXPECT_TRUE(window_->IsAlive());
  EXPECT_FALSE(window_->Installing());
  EXPECT_FALSE(window_->EnvCheckHandled());
  EXPECT_TRUE(Cards().empty());
  EXPECT_EQ(log.StopAndReadLinesWith("discard check environment result").size(), 3u);
}

TEST_F(TaskStatusDisplay, OnlyTheFirstEnvironmentCheckResultIsActedOn) {
  test_support::LogCapture log;
  g_global_config->ctrl_flags = kCtrlCheckEnvironment | kCtrlUninstallOnFailure;
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  // Passed: the app goes to the product (none here, so the launch fails)
  // and the product-exit watcher starts.
  Play(Status(impl::kStateEnvCheckPassed));
  EXPECT_TRUE(window_->EnvCheckHandled());
  EXPECT_TRUE(window_->Installing());
  EXPECT_TRUE(window_->ProductExitWatchRuns());
  // A cancel after it is discarded: no uninstall, no exit.
  Play(Status(impl::kStateEnvCheckCancelled));
  ui::MessageLoop::ForThisThread().RunPending();
  EXPECT_TRUE(window_->IsAlive());
  const auto lines = log.StopAndReadLines();
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("discard check environment result"), 1);
  EXPECT_EQ(count("uninstaller not exist."), 0);
  EXPECT_EQ(count("LaunchPelrinInstallAppOrLaunchApp fail!!"), 1);
}

TEST_F(TaskStatusDisplay, ACancelledCheckOnANewInstallUninstallsAndEndsWithoutACard) {
  test_support::LogCapture log;
  g_global_config->ctrl_flags = kCtrlCheckEnvironment | kCtrlUninstallOnFailure;
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  Play(Status(impl::kStateEnvCheckCancelled));
  ASSERT_TRUE(WindowEnds());
  EXPECT_TRUE(Cards().empty());
  EXPECT_EQ(log.StopAndReadLinesWith("uninstaller not exist.").size(), 1u);
}

TEST_F(TaskStatusDisplay, AFailedOrTimedOutCheckShowsItsCardAndEnds) {
  struct Case {
    std::int32_t state;
    std::optional<std::string> message;
    const char* title;
  } cases[] = {
      {impl::kStateEnvCheckFailed, std::string("虚拟化未开启"), "虚拟化未开启"},
      {impl::kStateEnvCheckTimeout, std::nullopt, "环境检测不支持"},
  };
  g_global_config->ctrl_flags = kCtrlCheckEnvironment;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    cards_.clear();
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    ASSERT_NO_FATAL_FAILURE(OpenInstalling());
    impl::InstallStatus status = Status(c.state);
    status.message = c.message;
    Play(status);
    ASSERT_TRUE(WindowEnds());
    const auto cards = Cards();
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].card_id, "check_env_failed_card");
    EXPECT_EQ(cards[0].source_card_id, "installing_card");
    EXPECT_EQ(cards[0].title, c.title);
    EXPECT_EQ(cards[0].content, "当前设备无法运行软件，期待您再次回来");
  }
}

// The records' way to the window thread.
TEST_F(TaskStatusDisplay, RecordsPostedBeforeTheWindowArriveOnceItExists) {
  window_ = std::make_shared<StatusTestWindow>();
  task_ = std::make_shared<PlayedTask>(window_);
  window_->SetTask(task_);
  window_->NotifyInstallCtrl(Downloading(12.0));
  window_->NotifyInstallCtrl(Downloading(34.0));
  EXPECT_EQ(window_->OutstandingRecords(), 2u);
  ASSERT_TRUE(window_->ui::WindowImplBase::Create(nullptr, "Pelrin", ui::Rect{}));
  window_->ShowStartUI();
  ASSERT_TRUE(Pump([&] { return window_->OutstandingRecords() == 0; }));
  // In order: the later one shows.
  EXPECT_EQ(StatusLabel()->GetText(), "正在下载Pelrin组件...　34.00%");
}

TEST_F(TaskStatusDisplay, ForeignPostsAreRefusedAndCopiesForAGoneWindowAreFreed) {
  test_support::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(OpenInstalling());
  Play(Downloading(20.0));
  const platform::HWND handle = window_->GetWindowHandle();
  // What another process could post: no copy of ours, not read.
  ASSERT_TRUE(platform::PostMessageW(handle, wrapper::kMsgInstallStatus, 0xdeadbeef, 0));
  ASSERT_TRUE(platform::PostMessageW(handle, wrapper::kMsgAppInstallCtrl, 0, 0));
  ASSERT_TRUE(platform::PostMessageW(handle, wrapper::kMsgInstallerParams, 8, 0));
  // Nor does the product-exit notice complete a running install unless the
  // window's own watcher saw the product go.
  ASSERT_TRUE(platform::PostMessageW(handle, wrapper::kMsgProductExited, 0, 0));
  // A record of ours behind them: once it shows, the three were handled.
  window_->NotifyInstallCtrl(Downloading(25.0));
  ASSERT_TRUE(Pump([&] { return StatusLabel()->GetText() == "正在下载Pelrin组件...　25.00%"; }));
  EXPECT_TRUE(window_->IsAlive());
  EXPECT_EQ(window_->CurrentCard(), "installing_card");

  // Queued and never handled: the window goes first, the copy with it.
  window_->NotifyInstallCtrl(Downloading(30.0));
  EXPECT_EQ(window_->OutstandingRecords(), 1u);
  window_->DestroyWindow();
  // Posted to a window that is gone: freed at once.
  window_->NotifyInstallCtrl(Downloading(40.0));
  window_->NotifyAppInstallCtrl(impl::AppInstallCtrl{});
  EXPECT_EQ(window_->OutstandingRecords(), 1u);
  window_.reset();  // frees the one still queued (the leak checker sees the rest)
  EXPECT_EQ(log.StopAndReadLinesWith("refused: no record").size(), 4u);
}

}  // namespace wrapper_test

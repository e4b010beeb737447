// The window base on the real kit with the program's main layout: the close
// lock against the close button and the program's exit, the quit card, the
// window's set-up, the dimming under a card, the agreement box and the
// information links, the group-configuration thread against the window's
// lifetime, and records that arrive before the window exists.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <algorithm>

#include "global_config/global_config.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_install_ui.h"
#include "tool/screen_dpi.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/option.h"
#include "ui/progress.h"
#include "support/golden_png.h"
#include "vector_ctrl/vector_controls.h"
#include "window_fixture.h"

namespace {

using std::chrono::milliseconds;
using wrapper_test::CardAnswers;
using wrapper_test::ScriptedTask;
using wrapper_test::TestInstallUI;

constexpr char kGoldenFolder[] = "tests/wrapper/golden";

std::shared_ptr<TestInstallUI> MadeWindow() {
  wrapper_test::UseInstallerSkin();
  auto window = std::make_shared<TestInstallUI>();
  EXPECT_TRUE(window->Make()) << window->GetCreateError();
  return window;
}

// Fires the window's timers as if `elapsed` had passed since `since`.
void AdvanceTimers(TestInstallUI& window, std::chrono::steady_clock::time_point since, milliseconds elapsed) {
  window.GetPaintManager().FireDueTimers(since + elapsed);
  wrapper_test::PumpPending();
}

// Each test puts back what it changed of the process: the configuration,
// the screen's DPI, the exit, the page reports and the group-configuration
// fetch (a scripted one points into the test's frame).
class WindowBaseTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(wrapper_test::UseInstallerSkin()); }
  void TearDown() override {
    wrapper::SetPageReports(nullptr);
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    tool::GetScreenDpi() = tool::ScreenDpi{};
    wrapper_test::UseDefaultGroupCfgFetch();
  }

 private:
  wrapper_test::SavedConfig saved_config_;
};

class CloseLock : public WindowBaseTest {};
class QuitCard : public WindowBaseTest {};
class ExitRequest : public WindowBaseTest {};
class InstallingPageStart : public WindowBaseTest {};
class WindowSetUp : public WindowBaseTest {};
class ModalDimming : public WindowBaseTest {};
class AgreementBox : public WindowBaseTest {};
class InformationLinks : public WindowBaseTest {};
class GroupConfiguration : public WindowBaseTest {};
class EarlyRecords : public WindowBaseTest {};

}  // namespace

TEST_F(CloseLock, HoldsTheCloseButtonForTwentySecondsAComponentButNeverTheProgramsExit) {
  auto window = MadeWindow();
  window->SetTask(std::make_shared<ScriptedTask>(window, ScriptedTask::OnCancel::kEnd, 2));
  CardAnswers cards(wrapper::kCardResultCancel);
  ASSERT_NE(window->close_btn, nullptr);

  const auto before = std::chrono::steady_clock::now();
  window->LockCloseButton(true);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_FALSE(window->close_btn->IsEnabled());
  EXPECT_TRUE(window->close_locked.load());

  // The close button is dead and a close request is refused without a card.
  window->InjectClick(window->close_btn);
  window->Close(1);
  wrapper_test::PumpPending();
  EXPECT_TRUE(window->IsAlive());
  EXPECT_TRUE(cards.shown().empty());

  // Two components: 40 s.
  AdvanceTimers(*window, before, milliseconds(39'999));
  EXPECT_TRUE(window->close_locked.load());
  AdvanceTimers(*window, after, milliseconds(40'000));
  EXPECT_FALSE(window->close_locked.load());
  // Only the flag goes: the button stays disabled until it is unlocked.
  EXPECT_FALSE(window->close_btn->IsEnabled());

  // Now a close request asks the quit card; "cancel" keeps the window.
  window->Close(1);
  ASSERT_TRUE(wrapper_test::PumpUntil([&] { return cards.shown().size() == 1; }));
  wrapper_test::PumpPending();
  EXPECT_EQ(cards.shown()[0], "quit_install_card");
  EXPECT_TRUE(window->IsAlive());
  EXPECT_FALSE(window->IsExiting());

  // Locked again (the timer is not armed a second time), the program's own
  // exit still ends the window.
  window->LockCloseButton(true);
  EXPECT_TRUE(window->close_locked.load());
  window->Exit();
  ASSERT_TRUE(wrapper_test::PumpUntil([&] { return !window->IsAlive(); }));
  EXPECT_EQ(window->GetCloseResult(), 1);
  EXPECT_EQ(cards.shown().size(), 1u);
}

TEST_F(CloseLock, WithoutATaskItHoldsTwentySecondsAndUnlockingEndsItAtOnce) {
  auto window = MadeWindow();
  const auto before = std::chrono::steady_clock::now();
  window->LockCloseButton(true);
  const auto after = std::chrono::steady_clock::now();
  AdvanceTimers(*window, before, milliseconds(19'999));
  EXPECT_TRUE(window->close_locked.load());
  AdvanceTimers(*window, after, milliseconds(20'000));
  EXPECT_FALSE(window->close_locked.load());
  // After it fired the timer is not armed again by a new lock.
  window->LockCloseButton(true);
  AdvanceTimers(*window, after, milliseconds(60'000));
  EXPECT_TRUE(window->close_locked.load());

  window->UnlockCloseButton();
  EXPECT_FALSE(window->close_locked.load());
  EXPECT_FALSE(window->close_timer_armed);
  EXPECT_TRUE(window->close_btn->IsEnabled());
  // Unlocked, a new lock is timed again.
  const auto relock = std::chrono::steady_clock::now();
  window->LockCloseButton(true);
  EXPECT_TRUE(window->close_timer_armed);
  AdvanceTimers(*window, relock, milliseconds(20'000) + milliseconds(100));
  EXPECT_FALSE(window->close_locked.load());
}

TEST_F(QuitCard, TheCardAsTheUserSeesItAndCancelKeepsTheWindowWithoutUninstalling) {
  auto window = MadeWindow();
  auto reports = wrapper_test::RecordingPageReports::Install();
  test_support::LogCapture log;
  g_global_config->ctrl_flags = kCtrlUninstallOnFailure;
  test_support::TempDir dir;
  const auto png = dir.path() / "quit_install_card.png";
  CardAnswers cards([&](wrapper::CardDialog& dialog) {
    // Handled inside the card's loop, before the card's answer.
    (void)window->PostMessage(TestInstallUI::kProbeMessage);
    EXPECT_TRUE(dialog.SaveToPng(png.string()));
    return wrapper::kCardResultCancel;
  });
  window->InjectClick(window->close_btn);
  ASSERT_TRUE(wrapper_test::PumpUntil([&] { return cards.shown().size() == 1; }));
  wrapper_test::PumpPending();
  EXPECT_TRUE(window->IsAlive());
  EXPECT_EQ(window->dimming_seen, std::vector<bool>{true});
  // The dimming goes with the card.
  EXPECT_FALSE(window->modal_dimming->IsVisible());
  test_support::ExpectMatchesGoldenPng(png, kGoldenFolder, "quit_install_card.png");

  const auto clicks = reports->events("click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].card, "install_start_card");
  EXPECT_EQ(clicks[0].element, "close_btn");
  const std::string text = log.StopAndRead();
  EXPECT_EQ(text.find("on close. try do uninstall"), std::string::npos);
  EXPECT_FALSE(window->IsExiting());
}

TEST_F(QuitCard, ConfirmingOnAFreshInstallUninstallsHandsTheAppOverAndExits) {
  auto window = MadeWindow();
  auto reports = wrapper_test::RecordingPageReports::Install();
  test_support::LogCapture log;
  g_global_config->ctrl_flags = kCtrlUninstallOnFailure;
  window->installing = true;
  window->current_card = "installing_card";
  CardAnswers cards(wrapper::kCardResultConfirm);
  window->Close(1);
  ASSERT_TRUE(wrapper_test::PumpUntil([&] { return !window->IsAlive(); }));
  EXPECT_TRUE(window->IsExiting());
  EXPECT_FALSE(window->installing);
  const auto lines = log.StopAndReadLines();
  const auto at = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // The uninstaller (missing here) is asked for before the app is handed over.
  ASSERT_GE(at("on close. try do uninstall"), 0);
  EXPECT_GT(at("uninstaller not exist."), at("on close. try do uninstall"));
  EXPECT_GT(at("OnClose install!!"), at("uninstaller not exist."));
  // The installing page's exposure ends with the window.
  const auto ends = reports->events("card_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].card, "installing_card");
}

// An exit that starts off the window's thread (a stop signal) only asks:
// the window's thread runs the exit, so the page's end is reported there
// before the window's loop ends, never on the asking thread while the
// program may already shut reporting down. A display that goes away
// (WM_ENDSESSION from the kit) ends the window the same way: no quit card,
// the task cancelled and waited for.
TEST_F(ExitRequest, RunsTheExitOnTheWindowThreadBeforeTheWindowEnds) {
  struct Case {
    const char* name;
    std::function<void(TestInstallUI&)> ask;  // from another thread
  };
  const Case cases[] = {
      {"stop signal", [](TestInstallUI& window) { window.RequestExit(); }},
      {"display gone", [](TestInstallUI& window) { EXPECT_TRUE(window.PostMessage(ui::WM_ENDSESSION, 1, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    auto window = MadeWindow();
    window->SetTask(std::make_shared<ScriptedTask>(window, ScriptedTask::OnCancel::kEnd));
    ASSERT_TRUE(window->StartTaskThread());
    auto reports = wrapper_test::RecordingPageReports::Install();
    CardAnswers cards(wrapper::kCardResultConfirm);
    window->current_card = "install_start_card";
    std::thread asking([&] { c.ask(*window); });
    asking.join();
    // Nothing was done on the asking thread.
    EXPECT_FALSE(window->IsExiting());
    EXPECT_TRUE(reports->events("card_end").empty());
    ASSERT_TRUE(wrapper_test::PumpUntil([&] { return !window->IsAlive(); }));
    EXPECT_TRUE(window->IsExiting());
    EXPECT_EQ(window->task_runner, nullptr);
    const auto ends = reports->events("card_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].card, "install_start_card");
    EXPECT_TRUE(cards.shown().empty());
    EXPECT_EQ(window->GetCloseResult(), 1);
    wrapper::SetPageReports(nullptr);
  }
}

// A stop that meets the hand-over: the hand-over's own exit (on the window
// thread) and the stop's request both ask; whoever comes first ends the
// window, and the page's exposure ends once.
TEST_F(ExitRequest, TwoRequestsEndTheWindowOnce) {
  struct Case {
    const char* name;
    bool stop_first;  // the stop's request is queued before the hand-over's exit runs
  };
  const Case cases[] = {{"stop queued before the hand-over's exit", true},
                        {"stop after the hand-over's exit", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    auto window = MadeWindow();
    auto reports = wrapper_test::RecordingPageReports::Install();
    window->current_card = "installing_card";
    const auto stop = [&] {
      std::thread signal_thread([&] { window->RequestExit(); });
      signal_thread.join();
    };
    if (c.stop_first) stop();
    window->Exit();
    if (!c.stop_first) stop();
    ASSERT_TRUE(wrapper_test::PumpUntil([&] { return !window->IsAlive(); }));
    wrapper_test::PumpPending();
    const auto ends = reports->events("card_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].card, "installing_card");
    wrapper::SetPageReports(nullptr);
  }
}

TEST_F(QuitCard, TheQuestionNamesTheAppOnlyInAppInstallMode) {
  wrapper_test::UseInstallerSkin();
  g_global_config->source.display_name = "Star Trail";
  auto window = MadeWindow();
  EXPECT_EQ(window->display_name, u"Star Trail");
  std::vector<std::string> contents;
  CardAnswers cards([&](wrapper::CardDialog& dialog) {
    auto* content = dialog.GetPaintManager().FindControlAs<ui::Label>("content_label");
    contents.push_back(content != nullptr ? content->GetText() : "");
    return wrapper::kCardResultCancel;
  });
  EXPECT_FALSE(window->ShowQuitInstallCard(window->window_handle.load(), "install_start_card"));
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress;
  EXPECT_FALSE(window->ShowQuitInstallCard(window->window_handle.load(), "install_start_card"));
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0], "确定要退出安装Pelrin程序吗？");
  EXPECT_EQ(contents[1], "确定要退出安装Star Trail程序吗？");
}

// A reinstall (the product installed, the store not) opens the installing
// page half done: the bar at 50 and the text formatted from 50.0. The
// answer is kept for the process: the reinstall runs alone.
constexpr char kReinstallStartText[] = "正在下载Pelrin组件...\u3000" "50.00%";

TEST_F(InstallingPageStart, AReinstallOpensAtFiftyPercent) {
  // The product's installed state is answered once per process.
  if (!test_support::RunsAlone()) return;
  wrapper_test::UseInstallerSkin();
  ASSERT_NO_FATAL_FAILURE(wrapper_test::PretendProductInstalled(1));
  ASSERT_TRUE(IsReinstall());
  auto window = MadeWindow();
  ASSERT_NE(window->installing_precent_label, nullptr);
  ASSERT_NE(window->installing_progress, nullptr);
  EXPECT_EQ(window->installing_precent_label->GetText(), kReinstallStartText);
  EXPECT_EQ(window->installing_progress->GetValue(), 50);
}

TEST_F(InstallingPageStart, AFreshInstallOpensWithTheLayoutsStart) {
  wrapper_test::UseInstallerSkin();
  ASSERT_FALSE(IsReinstall());
  auto window = MadeWindow();
  ASSERT_NE(window->installing_precent_label, nullptr);
  ASSERT_NE(window->installing_progress, nullptr);
  EXPECT_NE(window->installing_precent_label->GetText(), kReinstallStartText);
  EXPECT_EQ(window->installing_progress->GetValue(), 0);
}

TEST_F(WindowSetUp, TheMainLayoutsControlsAreFoundAndItsVectorTagsMadeByTheProgram) {
  auto window = MadeWindow();
  EXPECT_NE(window->main_card, nullptr);
  EXPECT_NE(window->modal_dimming, nullptr);
  EXPECT_NE(window->installing_precent_label, nullptr);
  EXPECT_NE(window->installing_progress, nullptr);
  EXPECT_NE(dynamic_cast<vector_ctrl::CloseButton*>(window->close_btn), nullptr);
  EXPECT_NE(dynamic_cast<vector_ctrl::RoundButton*>(window->install_btn), nullptr);
  EXPECT_NE(dynamic_cast<vector_ctrl::CircleCheck*>(window->authorize_option), nullptr);
  // The kit makes its own controls for every other tag.
  EXPECT_EQ(window->CreateControl("Label"), nullptr);
  EXPECT_EQ(window->CreateControl("WarningLogo"), nullptr);
  EXPECT_NE(dynamic_cast<vector_ctrl::ExpandButton*>(window->CreateControl("expandbutton").get()), nullptr);
  // Not auto-authorized: nothing selected, the button untouched.
  EXPECT_FALSE(window->authorize_option->IsSelected());
  EXPECT_TRUE(window->install_button_enables.empty());
}

TEST_F(WindowSetUp, AtHighDpiTheLayoutShadowInsetAndRadiusScale) {
  wrapper_test::UseInstallerSkin();
  tool::GetScreenDpi() = tool::ScreenDpi{144, 144};
  auto window = MadeWindow();
  EXPECT_EQ(window->GetPaintManager().GetScale(), 150);
  const ui::Rect inset = window->GetPaintManager().GetLayeredInset();
  EXPECT_EQ(inset.left, 18);
  EXPECT_EQ(inset.top, 15);
  EXPECT_EQ(inset.right, 18);
  EXPECT_EQ(inset.bottom, 24);
  ASSERT_NE(window->window_shadow, nullptr);
  EXPECT_EQ(window->window_shadow->radius, 24);
  EXPECT_EQ(window->window_shadow->blur, 12);
  EXPECT_EQ(window->window_shadow->offset, 1);
  EXPECT_EQ(window->window_shadow->colour, 0x33000000u);
  EXPECT_EQ(window->GetPaintManager().GetPostRenderHook(), &vector_ctrl::ApplyWindowShadow);
  EXPECT_EQ(window->GetPaintManager().GetPostRenderContext(), window->window_shadow.get());
  EXPECT_EQ(window->GetWindowRect().width(), 996);
}

TEST_F(WindowSetUp, AtNinetySixDpiNothingIsScaled) {
  auto window = MadeWindow();
  EXPECT_EQ(window->GetPaintManager().GetScale(), 100);
  const ui::Rect inset = window->GetPaintManager().GetLayeredInset();
  EXPECT_EQ(inset.left, 12);
  EXPECT_EQ(inset.top, 10);
  EXPECT_EQ(inset.right, 12);
  EXPECT_EQ(inset.bottom, 16);
  EXPECT_EQ(window->window_shadow->radius, 16);
}

TEST_F(WindowSetUp, AutoAuthorizeSelectsTheAgreementAndEnablesInstalling) {
  wrapper_test::UseInstallerSkin();
  g_global_config->source.auto_authorize = 1;
  auto window = MadeWindow();
  EXPECT_TRUE(window->authorize_option->IsSelected());
  EXPECT_EQ(window->install_button_enables, std::vector<bool>{true});
}

TEST_F(WindowSetUp, ALayoutThatDoesNotBuildFailsCreationWithoutEndingTheProcess) {
  wrapper_test::UseInstallerSkin();
  test_support::LogCapture log;
  auto window = std::make_shared<TestInstallUI>();
  window->skin_file = "no_such_layout.xml";
  EXPECT_FALSE(window->Make());
  EXPECT_EQ(window->GetCreateError().rfind("加载资源文件失败：no_such_layout.xml", 0), 0u) << window->GetCreateError();
  EXPECT_FALSE(window->IsAlive());
  // The kit's own line about the refused window carries the same text.
  const auto lines = log.StopAndReadLinesWith("加载资源文件失败：no_such_layout.xml");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("not made") == std::string::npos; }),
            1);
}

TEST_F(ModalDimming, ADisabledWindowShowsTheDimmingAndSwallowsTheMessage) {
  auto window = MadeWindow();
  window->EnableWindow(false);
  EXPECT_TRUE(window->modal_dimming->IsVisible());
  window->EnableWindow(true);
  EXPECT_FALSE(window->modal_dimming->IsVisible());
}

TEST_F(AgreementBox, AClickFlipsTheAcceptedTermsAndReportsTheNewState) {
  auto window = MadeWindow();
  auto reports = wrapper_test::RecordingPageReports::Install();
  // The kit sends the click before it flips the box: the handler sees the old state.
  window->OnClickAuthorizeOption();
  EXPECT_TRUE(g_global_config->terms_accepted);
  window->authorize_option->SetSelected(true, false);
  window->OnClickAuthorizeOption();
  EXPECT_FALSE(g_global_config->terms_accepted);
  EXPECT_EQ(window->install_button_enables, (std::vector<bool>{true, false}));
  const auto clicks = reports->events("click");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].card, "install_start_card");
  EXPECT_EQ(clicks[0].element, "authorize_option");
  EXPECT_EQ(clicks[0].params.at("setup"), "enable");
  EXPECT_EQ(clicks[1].params.at("setup"), "disable");
}

TEST_F(InformationLinks, EachOpensItsPageInTheDesktopUsersBrowserAfterItsReport) {
  auto window = MadeWindow();
  auto reports = wrapper_test::RecordingPageReports::Install();
  wrapper_test::FakeBrowser browser;
  window->OpenTermsPage();
  window->OpenPrivacyPage();
  window->OpenConfigRequirementPage();
  ASSERT_TRUE(test_support::WaitFor([&] { return browser.opened().size() == 3; }));
  std::vector<std::string> opened = browser.opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://www.pelrin.invalid/agreement/privacy.html",
                                              "https://www.pelrin.invalid/agreement/terms.html",
                                              "https://www.pelrin.invalid/help/requirements.html"}));
  const auto clicks = reports->events("click");
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[0].element, "terms_label");
  EXPECT_EQ(clicks[1].element, "terms_label");
  EXPECT_EQ(clicks[2].element, "config_req_btn");
  for (const auto& click : clicks) EXPECT_EQ(click.card, "install_start_card");
}

namespace {

// A group-configuration fetch that waits until the test lets it answer, or,
// when it honours its cancellation, until it is cancelled (it then gives up
// with the defaults, as the real fetch does).
struct HeldFetch {
  explicit HeldFetch(bool honour_cancel_in = true) : honour_cancel(honour_cancel_in) {}

  const bool honour_cancel;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<bool> gave_up{false};

  void Install() {
    wrapper::InstallUI::SetGroupCfgFetchForTesting([this](const base::CancellationToken& cancel) {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      // The cancel has no wake-up of its own here: looked at every few ms.
      while (!changed.wait_for(lock, std::chrono::milliseconds(5), [this] { return released; })) {
        if (honour_cancel && cancel.IsCancelled()) {
          gave_up = true;
          return data::DefaultPyxoGroupCfg();
        }
      }
      return data::PyxoGroupCfg{"24680", "https://join.pyxo.invalid/group?number=24680"};
    });
  }
  void WaitEntered() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, test_support::kDefaultWaitMs, [this] { return entered; }));
  }
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

bool GroupCfgFetchesEnded() {
  return test_support::WaitFor([] { return wrapper::InstallUI::GroupCfgThreadsRunningForTesting() == 0; });
}

}  // namespace

TEST_F(GroupConfiguration, AFetchedConfigurationReachesTheMadeWindowOnTheFetchThread) {
  wrapper_test::UseInstallerSkin();
  HeldFetch fetch;
  fetch.Install();
  auto window = std::make_shared<TestInstallUI>();
  fetch.WaitEntered();
  EXPECT_EQ(window->GroupCfg(), data::DefaultPyxoGroupCfg());
  ASSERT_TRUE(window->Make());
  fetch.Release();
  ASSERT_TRUE(wrapper_test::PumpUntil([&] { return window->group_cfg_messages == 1; }));
  EXPECT_EQ(window->GroupCfg().pyxo_number, "24680");
  EXPECT_TRUE(window->group_cfg_after_init.load());
  EXPECT_NE(window->group_cfg_thread, std::this_thread::get_id());
}

TEST_F(GroupConfiguration, AnAnswerBeforeTheWindowIsMadeWaitsForIt) {
  wrapper_test::UseInstallerSkin();
  wrapper::InstallUI::SetGroupCfgFetchForTesting(
      [](const base::CancellationToken&) { return data::PyxoGroupCfg{"13579", "https://x.invalid/g"}; });
  auto window = std::make_shared<TestInstallUI>();
  // The fetch has answered; the window is told only once it is made.
  ASSERT_TRUE(test_support::WaitFor([] { return wrapper::InstallUI::GroupCfgThreadsRunningForTesting() == 1; }));
  EXPECT_EQ(window->group_cfg_calls.load(), 0);
  ASSERT_TRUE(window->Make());
  ASSERT_TRUE(wrapper_test::PumpUntil([&] { return window->group_cfg_messages == 1; }));
  EXPECT_TRUE(window->group_cfg_after_init.load());
  EXPECT_EQ(window->GroupCfg().pyxo_number, "13579");
  EXPECT_TRUE(GroupCfgFetchesEnded());
}

// The window's release cancels its fetch: the fetch gives up at once, never
// touches the freed window, and the release does not wait for it.
TEST_F(GroupConfiguration, AWindowReleasedBeforeTheAnswerCancelsItsFetch) {
  wrapper_test::UseInstallerSkin();
  HeldFetch fetch;
  fetch.Install();
  {
    // A refusal path: the window object goes without ever being made.
    auto window = std::make_shared<TestInstallUI>();
    fetch.WaitEntered();
  }
  EXPECT_EQ(TestInstallUI::alive_count.load(), 0);
  // Never released by the test: the cancel ends it.
  ASSERT_TRUE(GroupCfgFetchesEnded());
  EXPECT_TRUE(fetch.gave_up.load());

  // The same for a window made and released while the fetch still runs.
  HeldFetch second;
  second.Install();
  {
    auto window = std::make_shared<TestInstallUI>();
    ASSERT_TRUE(window->Make());
    second.WaitEntered();
    window->DestroyWindow();
  }
  ASSERT_TRUE(GroupCfgFetchesEnded());
  EXPECT_TRUE(second.gave_up.load());
}

// A fetch that does not look at its cancellation (stuck where nothing can
// cancel it) still never reaches the released window once it answers.
TEST_F(GroupConfiguration, AFetchIgnoringTheCancelNeverTouchesTheReleasedWindow) {
  wrapper_test::UseInstallerSkin();
  HeldFetch fetch(/*honour_cancel=*/false);
  fetch.Install();
  {
    auto window = std::make_shared<TestInstallUI>();
    fetch.WaitEntered();
  }
  EXPECT_EQ(TestInstallUI::alive_count.load(), 0);
  fetch.Release();
  ASSERT_TRUE(GroupCfgFetchesEnded());

  HeldFetch second(/*honour_cancel=*/false);
  second.Install();
  {
    auto window = std::make_shared<TestInstallUI>();
    ASSERT_TRUE(window->Make());
    second.WaitEntered();
    window->DestroyWindow();
  }
  second.Release();
  ASSERT_TRUE(GroupCfgFetchesEnded());
  EXPECT_FALSE(second.gave_up.load());
}

TEST_F(EarlyRecords, RecordsPostedBeforeTheWindowExistsArriveInOrderOnceItDoes) {
  wrapper_test::UseInstallerSkin();
  auto window = std::make_shared<TestInstallUI>();
  // The task thread and the IPC layer may report before Exec made the window.
  std::thread([&] {
    window->NotifyInstallCtrl(impl::InstallStatus{impl::kStateStart});
    window->NotifyAppInstallCtrl(impl::AppInstallCtrl{"com.example.game", "app_downloading"});
    window->NotifyInstallCtrl(impl::InstallStatus{impl::kStateDownloadStart});
  }).join();
  EXPECT_EQ(window->window_handle.load(), nullptr);
  ASSERT_TRUE(window->Make());
  EXPECT_EQ(window->window_handle.load(), window->GetHWND());
  window->NotifyInstallCtrl(impl::InstallStatus{impl::kStateDownloading});
  ASSERT_TRUE(wrapper_test::PumpUntil([&] { return window->states.size() == 3; }));
  EXPECT_EQ(window->states, (std::vector<int>{impl::kStateStart, impl::kStateDownloadStart, impl::kStateDownloading}));
  EXPECT_EQ(window->app_events, std::vector<std::string>{"app_downloading"});
}

TEST_F(EarlyRecords, RecordsForAWindowThatIsNeverMadeAreFreedWithIt) {
  wrapper_test::UseInstallerSkin();
  auto window = std::make_shared<TestInstallUI>();
  window->NotifyInstallCtrl(impl::InstallStatus{impl::kStateStart, 3, 12.5, 4, std::string(64, 'x')});
  window.reset();
  // The leak checker at the end of the process would name a kept copy.
}

TEST_F(EarlyRecords, RecordsForAWindowThatIsGoneAreFreedAtOnce) {
  auto window = MadeWindow();
  window->DestroyWindow();
  std::thread([&] { window->NotifyInstallCtrl(impl::InstallStatus{impl::kStateError}); }).join();
  wrapper_test::PumpPending();
  EXPECT_TRUE(window->states.empty());
  // The leak checker at the end of the process would name a kept copy.
}

// The task host: the exit that stops the task once per process and gives up
// on a task that ignores its cancel, the app store's controls, and the
// hand-over to the test product at the end of an install.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "base/event_sink.h"
#include "base/marks.h"
#include "base/registry.h"
#include "global_config/global_config.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_install_ui.h"
#include "window_fixture.h"
#include "wrapper/install_wrapper.h"

namespace {

using nlohmann::json;
using wrapper_test::ScriptedTask;
using wrapper_test::TestInstallUI;

constexpr std::chrono::milliseconds kShortExitWaitMs{200};

// Builds a window with the given control settings and attaches a ScriptedTask that holds the
// window and reacts to a cancel as on_cancel says. The task's thread is not started here; tests
// that need a running task call StartTaskThread themselves.
std::shared_ptr<TestInstallUI> WindowWithTask(ScriptedTask::OnCancel on_cancel,
                                              impl::ControlSettings settings = impl::ControlSettings{}) {
  auto window = std::make_shared<TestInstallUI>(std::move(settings));
  window->SetTask(std::make_shared<ScriptedTask>(window, on_cancel));
  return window;
}

// The static_cast downcast is valid only for windows built by WindowWithTask, whose task is always
// a ScriptedTask; a bare TestInstallUI must not be passed here.
ScriptedTask& TaskOf(TestInstallUI& window) { return static_cast<ScriptedTask&>(*window.GetTask()); }

// Each test starts as in a process of its own and puts back what it
// changed: the configuration, the exit and its wait, the recorded events,
// the desktop-link mark and the name of the last link placed.
class TaskHostTest : public testing::Test {
 protected:
  // Forgetting recent events first means RecordedEvents later sees only what this test produced,
  // so counts such as exactly one ry_error hold.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(wrapper_test::UseInstallerSkin());
    base::ForgetRecentEventsForTesting();
  }
  // Resetting the once-per-process exit lets the next test's Exit run in full, and a zero wait
  // keeps a leftover short wait from slowing later tests.
  void TearDown() override {
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    wrapper::InstallWrapper::SetTaskExitWaitForTesting(std::chrono::milliseconds(0));
    wrapper_test::ForgetStoreShortcuts();
  }

 private:
  // As a member it is destroyed after TearDown has run, so the configuration is put back only once
  // the test's own cleanup is done.
  wrapper_test::SavedConfig saved_config_;
};

// Empty subclasses only give the suites their own names; all four share TaskHostTest's setup and
// cleanup.
class TaskHostExit : public TaskHostTest {};
class UserInstallControl : public TaskHostTest {};
class LaunchProtocolFailure : public TaskHostTest {};
class StoreShortcuts : public TaskHostTest {};

}  // namespace

// StartTaskThread is never called, so Exit only cancels: there is no thread to wait for, no
// ry_error and no "install_task exit" line.
TEST_F(TaskHostExit, WithoutAStartedTaskItCancelsAndWaitsForNothing) {
  wrapper_test::UseInstallerSkin();
  test_support::LogCapture log;
  auto window = WindowWithTask(ScriptedTask::OnCancel::kIgnore);
  window->Exit();
  EXPECT_TRUE(window->IsExiting());
  EXPECT_EQ(TaskOf(*window).cancels.load(), 1);
  EXPECT_TRUE(wrapper_test::RecordedEvents("ry_error").empty());
  const std::string text = log.StopAndRead();
  EXPECT_EQ(text.find("install_task exit"), std::string::npos);
}

TEST_F(TaskHostExit, ATaskThatEndsOnCancelIsJoined) {
  wrapper_test::UseInstallerSkin();
  test_support::LogCapture log;
  auto window = WindowWithTask(ScriptedTask::OnCancel::kEnd);
  ASSERT_TRUE(window->StartTaskThread());
  // Waiting until the task's main has begun makes the cancel reach a running task; otherwise Exit
  // would take the path with no started task.
  ASSERT_TRUE(test_support::WaitFor([&] { return TaskOf(*window).main_started.load(); }));
  window->Exit();
  EXPECT_TRUE(TaskOf(*window).main_ended.load());
  // A null task_runner after Exit shows the thread was joined and released.
  EXPECT_EQ(window->task_runner, nullptr);
  EXPECT_EQ(TaskOf(*window).state(), impl::kStateCancelled);
  EXPECT_TRUE(wrapper_test::RecordedEvents("ry_error").empty());
  EXPECT_EQ(log.StopAndReadLinesWith("install_task exit, success").size(), 1u);
  // The thread cannot start again once the exit began.
  EXPECT_FALSE(window->StartTaskThread());
}

TEST_F(TaskHostExit, ATaskThatIgnoresCancelIsAbandonedWithError103) {
  wrapper_test::UseInstallerSkin();
  test_support::LogCapture log;
  // With a 200 ms wait, a task that ignores its cancel makes Exit give up after 200 ms instead of
  // blocking.
  wrapper::InstallWrapper::SetTaskExitWaitForTesting(kShortExitWaitMs);
  auto window = WindowWithTask(ScriptedTask::OnCancel::kIgnore);
  ASSERT_TRUE(window->StartTaskThread());
  ASSERT_TRUE(test_support::WaitFor([&] { return TaskOf(*window).main_started.load(); }));
  const auto start = std::chrono::steady_clock::now();
  window->Exit();
  // Checks that Exit waited the whole 200 ms before giving up rather than returning at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortExitWaitMs);
  EXPECT_EQ(window->task_runner, nullptr);
  EXPECT_FALSE(TaskOf(*window).main_ended.load());
  const auto errors = wrapper_test::RecordedEvents("ry_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error_code"), "103");
  EXPECT_EQ(errors[0].at("detail_code_0"), "0");
  EXPECT_EQ(errors[0].at("error_message"), "");
  EXPECT_EQ(log.StopAndReadLinesWith("install_task exit stuck").size(), 1u);

  // The abandoned thread keeps its task: releasing the window and then the
  // task's end touch nothing that is gone (the sanitizer would say so).
  std::shared_ptr<impl::InstallImpl> task = window->task;
  window.reset();
  static_cast<ScriptedTask&>(*task).Release();
  ASSERT_TRUE(test_support::WaitFor([&] { return static_cast<ScriptedTask&>(*task).main_ended.load(); }));
}

TEST_F(TaskHostExit, ExitRequestsFromTwoThreadsWaitOnceAndReportOnce) {
  wrapper_test::UseInstallerSkin();
  wrapper::InstallWrapper::SetTaskExitWaitForTesting(kShortExitWaitMs);
  impl::ControlSettings settings;
  settings.app_id = "com.example.game";
  auto window = WindowWithTask(ScriptedTask::OnCancel::kIgnore, settings);
  ASSERT_TRUE(window->StartTaskThread());
  ASSERT_TRUE(test_support::WaitFor([&] { return TaskOf(*window).main_started.load(); }));
  // The close button's exit on one thread, the app store's stop on another.
  std::thread ipc([&] { window->OnUserInstallCtrl(impl::InstallCtrl{impl::kCtrlStop, "com.example.game", {}}); });
  window->Exit();
  ipc.join();
  // Two exit requests, one from each thread, still give exactly one ry_error, so the wait and its
  // report happen once.
  EXPECT_EQ(wrapper_test::RecordedEvents("ry_error").size(), 1u);
  // Both callers cancelled (the cancel is not part of the once).
  EXPECT_EQ(TaskOf(*window).cancels.load(), 1);
  // Releasing the task lets the main it ignored its cancel in come to an end.
  TaskOf(*window).Release();
}

// The process of a window whose task ignores its cancel still ends, with
// the exit code the configuration holds.
TEST_F(TaskHostExit, TheProcessEndsAlthoughTheTaskNeverDoes) {
  wrapper_test::UseInstallerSkin();
  // The child's return value is its exit status: 10 to 13 name the step that failed, and 7 means
  // every step passed and the configured code was returned.
  test_support::ChildProcess child = test_support::ChildProcess::Fork([] {
    wrapper::InstallWrapper::SetTaskExitWaitForTesting(kShortExitWaitMs);
    auto window = WindowWithTask(ScriptedTask::OnCancel::kIgnore);
    if (!window->Make()) return 10;
    if (!window->StartTaskThread()) return 11;
    window->Exit();
    // Messages are pumped until the window is gone, so the window closes although the task never
    // ends.
    if (!wrapper_test::PumpUntil([&] { return !window->IsAlive(); })) return 12;
    if (wrapper_test::RecordedEvents("ry_error").size() != 1) return 13;
    g_global_config->exit_code = 7;
    return g_global_config->exit_code.load();
  });
  EXPECT_EQ(child.Wait(), 7);
}

// A control reaches the task only when its app id equals settings.app_id and its source equals
// settings.sdk_product.
TEST_F(UserInstallControl, OnlyControlsForThisAppAndSdkProductReachTheTask) {
  wrapper_test::UseInstallerSkin();
  impl::ControlSettings settings;
  settings.app_id = "com.example.game";
  settings.sdk_product = "QivStore";
  auto window = WindowWithTask(ScriptedTask::OnCancel::kEnd, settings);
  ScriptedTask& task = TaskOf(*window);

  struct Case {
    std::int32_t code;
    std::optional<std::string> app_id;
    std::optional<std::string> source;
    int pauses;
    int resumes;
  };
  // The pause and resume counts are running totals: the first row takes pauses to 1 and the second
  // takes resumes to 1, so each later row expecting 1 and 1 shows that control was dropped.
  const Case cases[] = {
      {impl::kCtrlPause, "com.example.game", "QivStore", 1, 0},
      {impl::kCtrlResume, "com.example.game", "QivStore", 1, 1},
      {impl::kCtrlPause, "com.other.game", "QivStore", 1, 1},    // another app
      {impl::kCtrlPause, "com.example.game", "Other", 1, 1},     // another SDK product
      {impl::kCtrlPause, "com.example.game", std::nullopt, 1, 1},  // no source, product expected
      {impl::kCtrlPause, std::nullopt, "QivStore", 1, 1},        // no app id
      {7, "com.example.game", "QivStore", 1, 1},                 // unknown code
  };
  for (const Case& c : cases) {
    window->OnUserInstallCtrl(impl::InstallCtrl{c.code, c.app_id, c.source});
    EXPECT_EQ(task.pauses.load(), c.pauses) << c.code << " " << c.app_id.value_or("-") << " " << c.source.value_or("-");
    EXPECT_EQ(task.resumes.load(), c.resumes) << c.code << " " << c.app_id.value_or("-");
  }
  // None of the rejected controls, the unknown code 7 included, started an exit.
  EXPECT_FALSE(window->IsExiting());

  // Stop runs the window's whole exit.
  window->OnUserInstallCtrl(impl::InstallCtrl{impl::kCtrlStop, "com.example.game", "QivStore"});
  EXPECT_TRUE(window->IsExiting());
  EXPECT_EQ(task.cancels.load(), 1);
}

TEST_F(UserInstallControl, AbsentAppIdAndSourceMatchAnInstallerWithoutThem) {
  wrapper_test::UseInstallerSkin();
  // With default settings neither an app id nor an SDK product is set, which is what an absent app
  // id and source match.
  auto window = WindowWithTask(ScriptedTask::OnCancel::kEnd);
  window->OnUserInstallCtrl(impl::InstallCtrl{impl::kCtrlPause, std::nullopt, std::nullopt});
  EXPECT_EQ(TaskOf(*window).pauses.load(), 1);

  // Without a task every control is ignored, also a stop.
  TestInstallUI bare;
  bare.OnUserInstallCtrl(impl::InstallCtrl{impl::kCtrlStop, std::nullopt, std::nullopt});
  EXPECT_FALSE(bare.IsExiting());
}

namespace {

// The product installed in this test's environment as the test product,
// which records what reaches it; the messaging layer joined as the
// installer.
class LaunchProtocolTest : public testing::Test {
 protected:
  // Written as the Version value under component 100's key, this makes the layout find the product
  // installed.
  static constexpr char16_t kVersion[] = u"5.2.0.1001";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(wrapper_test::UseInstallerSkin());
    base::ForgetRecentEventsForTesting();
    MultiInst& layout = MultiInst::Instance();
    ASSERT_TRUE(RegWriteString(platform::HKEY_LOCAL_MACHINE, layout.GetKeyPath(100), u"Version", kVersion));
    const WString folder = layout.GetComponentPath(100, true);
    // The test product is copied into component 100's folder as Pelrin.exe, where the launch code
    // looks for the product.
    program_ = platform::ToHostPath(folder + u"\\Pelrin.exe").value();
    test_support::CopyProgram(PELRIN_TEST_PRODUCT, program_);
    record_ = record_dir_.path() / "product.jsonl";
    // In a std::list each ScopedSetting stays where it was built as more are added, and all of
    // them are undone when the fixture goes.
    settings_.emplace_back("PELRIN_TEST_PRODUCT_RECORD", record_.string());
    // A 120 s lifetime keeps the product alive for the whole test; TearDown ends it explicitly.
    settings_.emplace_back("PELRIN_TEST_PRODUCT_LIFETIME_MS", "120000");
    settings_.emplace_back("PELRIN_TEST_PRODUCT_IPC", "1");
    messaging_.emplace();
  }

  void TearDown() override {
    // The products are ended before the messaging layer leaves, so none is left running into the
    // next test.
    EXPECT_TRUE(wrapper_test::EndProducts(program_));
    messaging_.reset();
  }

  // The record file is reread on every call so polling sees lines written since. Parsing without
  // exceptions turns a bad or half-written line into a non-object, which is skipped.
  std::vector<json> Entries(const std::string& event) const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("event", "") == event) out.push_back(entry);
    }
    return out;
  }

  test_support::ChildProcess StartProduct() {
    test_support::ChildProcess product(program_.string(), {program_.string()});
    // Waiting for the product's "joined" entry makes sure a receiver exists before LaunchProtocol
    // sends anything.
    EXPECT_TRUE(test_support::WaitFor([&] { return !Entries("joined").empty(); }));
    return product;
  }

  // What the product was handed: the contents of its messages 32006.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    // at("data") throws if a message entry has no data, while a missing content reads as an empty
    // string.
    for (const json& m : Entries("message")) out.push_back(m.at("data").value("content", ""));
    return out;
  }

  static base::EventParams LastLaunchStoreEvent() {
    const auto events = wrapper_test::RecordedEvents("installer_launch_store");
    // An empty result makes a later at() throw, which fails the test when no launch event was
    // recorded.
    return events.empty() ? base::EventParams{} : events.back();
  }

  std::filesystem::path program_;
  test_support::TempDir record_dir_;
  std::filesystem::path record_;
  wrapper_test::SavedConfig saved_config_;
  std::list<test_support::ScopedSetting> settings_;
  std::optional<wrapper_test::JoinedMessaging> messaging_;
};

}  // namespace

TEST_F(LaunchProtocolTest, TheInstallSourcesOwnProtocolGoesOutAsItIs) {
  auto product = StartProduct();
  g_global_config->source.client_pseudo_protocol = "kivoral://app/fromSource?a=1&b=2";
  wrapper::LaunchProtocol();
  ASSERT_TRUE(test_support::WaitFor([&] { return Commands().size() == 1; }));
  EXPECT_EQ(Commands()[0], "kivoral://app/fromSource?a=1&b=2");
  const base::EventParams event = LastLaunchStoreEvent();
  EXPECT_EQ(event.at("protocol"), "kivoral://app/fromSource?a=1&b=2");
  EXPECT_EQ(event.at("result"), "1");
}

TEST_F(LaunchProtocolTest, AnAppToInstallIsOpenedInTheProduct) {
  auto product = StartProduct();
  g_global_config->source.app_id = "com.example.game";
  // Setting an app id is what makes ShouldInstallApp true, choosing the callAppAutoAdaptiveEnv
  // protocol.
  ASSERT_TRUE(ShouldInstallApp());
  wrapper::LaunchProtocol();
  ASSERT_TRUE(test_support::WaitFor([&] { return Commands().size() == 1; }));
  // rfind with position 0 can only match at the start, so equality with 0 is a prefix check.
  EXPECT_EQ(Commands()[0].rfind("kivoral://app/callAppAutoAdaptiveEnv?", 0), 0u) << Commands()[0];
  EXPECT_NE(Commands()[0].find("com.example.game"), std::string::npos) << Commands()[0];
  const base::EventParams event = LastLaunchStoreEvent();
  EXPECT_EQ(event.at("protocol"), Commands()[0]);
  EXPECT_EQ(event.at("result"), "1");
}

TEST_F(LaunchProtocolTest, OtherwiseTheProductsWindowIsBroughtUp) {
  auto product = StartProduct();
  wrapper::LaunchProtocol();
  ASSERT_TRUE(test_support::WaitFor([&] { return Commands().size() == 1; }));
  EXPECT_EQ(Commands()[0].rfind("kivoral://client/windowActive?", 0), 0u) << Commands()[0];
  EXPECT_EQ(LastLaunchStoreEvent().at("protocol"), Commands()[0]);
  EXPECT_EQ(LastLaunchStoreEvent().at("result"), "1");
}

TEST_F(LaunchProtocolTest, AProductThatIsNotRunningIsStartedSilentlyUnlessPullUpTypeIs1) {
  g_global_config->source.client_pseudo_protocol = "kivoral://app/fromSource?a=1";
  g_global_config->source.pullup_type = 2;
  // Without IPC the product never joins, so LaunchProtocol has to start the program itself and
  // passes the protocol on its command line.
  test_support::ScopedSetting no_ipc("PELRIN_TEST_PRODUCT_IPC", "0");
  wrapper::LaunchProtocol();
  ASSERT_TRUE(test_support::WaitFor([&] { return Entries("start").size() == 1; }));
  const json argv = Entries("start")[0].at("argv");
  ASSERT_GE(argv.size(), 5u);
  // In the recorded argv the protocol sits at index 4, and with pullup_type 2 "--silent" appears
  // somewhere in it.
  EXPECT_EQ(argv[4], "kivoral://app/fromSource?a=1");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--silent"), argv.end()) << argv.dump();
}

// This suite registers no product, so the launch fails, the event carries result "0" and the
// fallback windowActive protocol, and one failure line is logged.
TEST_F(LaunchProtocolFailure, AFailedLaunchIsLoggedAndReportedAsFailed) {
  wrapper_test::UseInstallerSkin();
  test_support::LogCapture log;
  // No product is installed: nothing can be started.
  wrapper::LaunchProtocol();
  const auto events = wrapper_test::RecordedEvents("installer_launch_store");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("result"), "0");
  EXPECT_EQ(events[0].at("protocol").rfind("kivoral://client/windowActive?", 0), 0u);
  EXPECT_EQ(log.StopAndReadLinesWith("Fail to launch pelrin!!").size(), 1u);
}

namespace {

// What the desktop-link step leaves: the name it last placed (written
// whenever it runs) and the mark.
WString LastDesktopLinkName() {
  // An empty string is returned when no LastLnk value exists, i.e. the link step never placed a
  // link.
  return RegReadString(platform::HKEY_CURRENT_USER, MultiInst::Instance().GetEnvKeyPath() + u"\\Values", u"LastLnk",
                       u"");
}

}  // namespace

TEST_F(StoreShortcuts, ADeclinedDesktopLinkIsMarkedSoNoLaterInstallerMakesIt) {
  wrapper_test::UseInstallerSkin();
  // Because the user set the option and declined the link, the store step sets this mark and
  // places no link.
  const MarkFlag mark(u"vavid.sdk.desktop_link.mark");
  g_global_config->desktop_link_user_set = true;
  g_global_config->source.create_desktop_link = 0;
  wrapper::CreateStoreShortcuts();
  EXPECT_TRUE(mark.IsSet());
  EXPECT_EQ(LastDesktopLinkName(), u"");

  // A later installer that is asked for the link finds the mark.
  g_global_config->desktop_link_user_set = false;
  g_global_config->source.create_desktop_link = 1;
  // Although the link is now requested and not set by the user, the mark left by the earlier run
  // stops it from being made.
  wrapper::CreateStoreShortcuts();
  EXPECT_EQ(LastDesktopLinkName(), u"");
}

TEST_F(StoreShortcuts, AnUnmarkedInstallMakesTheDesktopLinkWhenAskedFor) {
  wrapper_test::UseInstallerSkin();
  g_global_config->source.create_desktop_link = 0;
  // A decline that did not come from the user creates no link and leaves no mark, so a later
  // request still makes the link, named Pelrin.
  wrapper::CreateStoreShortcuts();
  EXPECT_EQ(LastDesktopLinkName(), u"");
  // Not declined by the user: no mark either.
  EXPECT_FALSE(MarkFlag(u"vavid.sdk.desktop_link.mark").IsSet());

  g_global_config->source.create_desktop_link = 1;
  wrapper::CreateStoreShortcuts();
  EXPECT_EQ(LastDesktopLinkName(), u"Pelrin");
}

/*
 * Tests the install task model: ScriptedTask opens up the protected Notify steps of InstallImpl,
 * keeps each store status it reports and counts the controls it receives. Each test drives those
 * steps by hand and then checks three things: the task's state, the InstallStatus records that
 * reach the fixture's HostRecorder through the host's observer, and the row left in the
 * install-states sqlite database. The fixture initialises MultiInst and then creates a fresh
 * HeadlessInstallHost for every test, and each task is built on that host. Some tests drop the
 * host to check a task that outlives it, or to check that the host's destructor serves its whole
 * queue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/multi_inst.h"
#include "common/install_state/install_state_table.h"
#include "host_recorder.h"
#include "impl/headless_install_host.h"
#include "impl/install_impl.h"
#include "platform/paths.h"
#include "platform/window.h"
#include "support/child_process.h"
#include "support/fresh_messaging_layer.h"
#include "support/temp_dir.h"

namespace {

using impl::InstallStatus;
using namespace std::chrono_literals;

// A task whose steps the test drives; it keeps the store statuses it
// reported and counts the controls it got.
class ScriptedTask : public impl::InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  using InstallImpl::NotifyCancel;
  using InstallImpl::NotifyComplete;
  using InstallImpl::NotifyError;
  using InstallImpl::NotifyInstallEnd;
  using InstallImpl::NotifyInstalling;
  using InstallImpl::NotifyInstallStart;
  using InstallImpl::NotifyStart;
  using InstallImpl::SetProgressState;

  // Main does no work and returns success, because the tests call the Notify steps themselves;
  // Cancel, Pause and Resume only bump the atomic counters below.
  std::int32_t Main() override { return impl::kInstOk; }
  void Cancel() override { ++cancels; }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }

  // The size of components_ is the count in InstallStatus and the divisor of its percent: with 3
  // components, component 0 reports 100/3.
  void SetComponentCount(std::size_t n) { components_.resize(n); }

  // The status is copied under the mutex, which is released before the base call, so the store
  // still receives every status.
  void RecordStoreStatus(const std::string& status, const std::string& completed_length,
                         const std::string& total_length, std::optional<std::int32_t> error_code) override {
    {
      std::lock_guard lock(mutex);
      store_statuses.push_back(status);
    }
    InstallImpl::RecordStoreStatus(status, completed_length, total_length, error_code);
  }

  // Returns a copy taken under the lock, so a test can compare it while other threads keep
  // appending.
  std::vector<std::string> StoreStatuses() {
    std::lock_guard lock(mutex);
    return store_statuses;
  }

  std::atomic<int> cancels{0}, pauses{0}, resumes{0};
  std::mutex mutex;
  std::vector<std::string> store_statuses;
};

// app_id is the package_name the store row is looked up by, and sdk_product appears as the row's
// source and listening_source.
impl::TaskSettings Settings(bool tips = false) {
  impl::TaskSettings s;
  s.store.app_id = "com.example.app";
  s.store.sdk_product = "abc";
  s.show_install_tips = tips;
  return s;
}

// The row of a package as the sqlite3 program reads it; empty when none.
std::string InstallStateRow(const std::string& package) {
  // The query is built by pasting strings inside single quotes, so the package name must not
  // contain a quote; sqlite3 ends each row with a newline, which the loop below strips.
  const auto db = platform::ToHostPath(GetInstallStatesDbPath());
  std::string out;
  test_support::RunCommand("sqlite3 -noheader '" + db->string() +
                               "' \"SELECT install_state FROM install_states WHERE package_name='" + package + "'\"",
                           &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The host registers its control handlers with the messaging layer.
class TaskModel : public test_support::FreshMessagingLayer {
 protected:
  // Each test gets a new host whose observer feeds recorder_, so records from one test never reach
  // another.
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    host_ = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
  }

  impl_test::HostRecorder recorder_;
  std::shared_ptr<impl::HeadlessInstallHost> host_;
};

}  // namespace

TEST_F(TaskModel, InstallingReportsItsShareOfTheComponents) {
  ScriptedTask task(host_, Settings());
  task.SetComponentCount(3);
  task.NotifyInstalling(0, 1);
  // Records reach the observer on the host's thread, so the test blocks until one with state 6
  // (installing) arrives.
  const auto status = recorder_.WaitFor<InstallStatus>([](const InstallStatus& s) { return s.state == 6; });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->component_type, 1);
  ASSERT_TRUE(status->percent);
  EXPECT_DOUBLE_EQ(*status->percent, 100.0 / 3.0);
  EXPECT_EQ(status->count, 3u);
  EXPECT_FALSE(status->message);
  EXPECT_EQ(task.state(), impl::kStateInstalling);

  // For component 0 of 3, the row shows status "paused", percent "1.0", completedLength "0" and
  // totalLength "3".
  const auto row = nlohmann::json::parse(InstallStateRow("com.example.app"));
  EXPECT_EQ(row.at("status"), "paused") << row;
  EXPECT_EQ(row.at("percent"), "1.0");
  EXPECT_EQ(row.at("completedLength"), "0");
  EXPECT_EQ(row.at("totalLength"), "3");
  EXPECT_EQ(row.at("downloadSpeed"), "");
  EXPECT_EQ(row.at("source"), "abc");
  EXPECT_EQ(row.at("listening_source"), nlohmann::json::array({"abc"}));
}

// NotifyStart records no store status; the two-argument NotifyError records "error" before
// NotifyInstallStart and "InstallError" after it.
TEST_F(TaskModel, AnErrorBelongsToTheDownloadUntilTheInstallStarted) {
  {
    ScriptedTask task(host_, Settings());
    task.NotifyStart();
    task.NotifyError(2, "download");
    EXPECT_EQ(task.StoreStatuses(), std::vector<std::string>({"error"}));
    EXPECT_EQ(task.state(), impl::kStateError);
  }
  {
    ScriptedTask task(host_, Settings());
    task.NotifyStart();
    task.NotifyInstallStart();
    task.NotifyError(3, "setup");
    EXPECT_EQ(task.StoreStatuses(), std::vector<std::string>({"BeginInstall", "InstallError"}));
  }
  {
    // The three-argument form records what its flag says.
    ScriptedTask task(host_, Settings());
    task.NotifyInstallStart();
    // The flag overrides the phase: false gives "error" even after the install started, and true
    // gives "InstallError".
    task.NotifyError(2, "download", false);
    task.NotifyError(3, "setup", true);
    EXPECT_EQ(task.StoreStatuses(), std::vector<std::string>({"BeginInstall", "error", "InstallError"}));
  }
}

TEST_F(TaskModel, WaitTaskFinishedSeesTheEndAndHonoursItsDeadline) {
  ScriptedTask task(host_, Settings());
  task.NotifyStart();
  {
    std::unique_lock lock(task.finish_mutex());
    // Only started, so the wait runs out at its 50 ms deadline and returns false.
    EXPECT_FALSE(task.WaitTaskFinished(lock, std::chrono::steady_clock::now() + 50ms));
  }
  // An end reached on another thread wakes the waiter.
  std::thread finisher([&] { task.NotifyComplete(); });
  {
    std::unique_lock lock(task.finish_mutex());
    // Whether the finisher completes before or after the wait begins, the result is true, because
    // a final state returns true at once.
    EXPECT_TRUE(task.WaitTaskFinished(lock, std::chrono::steady_clock::now() + 60s));
  }
  finisher.join();
  // Already final: true at once, even with a deadline in the past.
  for (const auto end : {impl::kStateComplete, impl::kStateError, impl::kStateCancelled}) {
    ScriptedTask t(host_, Settings());
    if (end == impl::kStateComplete) t.NotifyComplete();
    if (end == impl::kStateError) t.NotifyError(1, "list");
    if (end == impl::kStateCancelled) t.NotifyCancel();
    std::unique_lock lock(t.finish_mutex());
    // A deadline one second in the past still returns true, since the final state is checked
    // before any wait.
    EXPECT_TRUE(t.WaitTaskFinished(lock, std::chrono::steady_clock::now() - 1s)) << end;
  }
}

TEST_F(TaskModel, ProgressAfterTheEndDoesNotReplaceIt) {
  ScriptedTask task(host_, Settings());
  task.SetComponentCount(2);
  task.NotifyStart();
  task.NotifyCancel();
  // A download callback or the install thread reports late.
  task.NotifyInstalling(1, 1);
  // After a cancel, SetProgressState refuses a non-final state by returning false, and the late
  // NotifyInstalling leaves the state alone.
  EXPECT_FALSE(task.SetProgressState(impl::kStateDownloading));
  EXPECT_EQ(task.state(), impl::kStateCancelled);
  // Among the final states a later error still wins.
  task.NotifyError(5, "unzip");
  // An error replaces Cancelled, although Cancelled refused the progress states above.
  EXPECT_EQ(task.state(), impl::kStateError);
  std::unique_lock lock(task.finish_mutex());
  EXPECT_TRUE(task.WaitTaskFinished(lock, std::chrono::steady_clock::now()));
}

TEST_F(TaskModel, ATaskWhoseHostIsGoneRunsToItsEnd) {
  ScriptedTask task(host_, Settings());
  task.SetComponentCount(1);
  // Drops the fixture's reference to the host before any step is taken.
  host_.reset();
  task.NotifyStart();
  task.NotifyInstallStart();
  task.NotifyInstalling(0, 1);
  task.NotifyInstallEnd();
  task.NotifyComplete();
  EXPECT_EQ(task.state(), impl::kStateComplete);
  // NotifyStart and NotifyComplete add no store status; the install steps add one each.
  EXPECT_EQ(task.StoreStatuses(), std::vector<std::string>({"BeginInstall", "Installing", "Installed"}));
  // The store still learned the outcome.
  const auto row = nlohmann::json::parse(InstallStateRow("com.example.app"));
  EXPECT_EQ(row.at("status"), "Installed");
  // Only after "Installed" does the row carry install_utc_ms.
  EXPECT_TRUE(row.contains("install_utc_ms"));
}

TEST_F(TaskModel, TheWindowSeesEveryStepInOrder) {
  ScriptedTask task(host_, Settings());
  task.SetComponentCount(1);
  task.NotifyStart();
  task.NotifyInstallStart();
  task.NotifyInstalling(0, 2);
  task.NotifyInstallEnd();
  task.NotifyComplete();
  // The host serves records in order, so once state 8 is seen, every earlier record is already in
  // the recorder.
  ASSERT_TRUE(recorder_.WaitFor<InstallStatus>([](const InstallStatus& s) { return s.state == 8; }));
  std::vector<std::int32_t> states;
  for (const auto& s : recorder_.All<InstallStatus>()) states.push_back(s.state);
  // Start, install start, installing, install end and complete arrive as 1, 5, 6, 7 and 8, each
  // exactly once.
  EXPECT_EQ(states, std::vector<std::int32_t>({1, 5, 6, 7, 8}));
}

TEST_F(TaskModel, ASecondChildReadyIsIgnored) {
  ScriptedTask task(host_, Settings());
  auto ready = task.child_ready();
  EXPECT_EQ(ready.wait_for(0ms), std::future_status::timeout);
  task.SetChildReady();
  // The second call must not throw, as a second set of a std::promise would, and the future keeps
  // the first value, 1.
  EXPECT_NO_THROW(task.SetChildReady());
  EXPECT_EQ(ready.get(), 1);
}

TEST_F(TaskModel, AChildInstallerReachesTheTaskThroughTheHostsWindow) {
  auto task = std::make_shared<ScriptedTask>(host_, Settings());
  // Attaching the task lets messages posted to the host's window reach it.
  host_->AttachTask(task);
  const platform::HWND window = host_->GetWindowHandle();
  ASSERT_NE(window, nullptr);
  host_->MoveWindow(platform::RECT{100, 50, 900, 550});
  // The handle goes across the fork as a plain number, the way it would travel on a command line.
  const std::uint64_t number = platform::HandleToNumber(window);
  // The child is given the number, as on its command line, and finds the
  // window by its class as any other process may.
  test_support::ChildProcess child = test_support::ChildProcess::Fork([number] {
    const platform::HWND parent = platform::NumberToHandle(number);
    // Exit codes 1 to 4 name the check that failed: class lookup, window position, or either post.
    if (platform::FindWindowW(u"pelrin_install", nullptr) != parent) return 1;
    platform::RECT r;
    if (!platform::GetWindowRect(parent, &r) || r.left != 100 || r.top != 50) return 2;
    if (!platform::PostMessageW(parent, platform::WM_USER + 21, 0, 0)) return 3;
    return platform::PostMessageW(parent, platform::WM_USER + 20, 0, 0) ? 0 : 4;
  });
  EXPECT_EQ(child.Wait(), 0);
  auto ready = task->child_ready();
  // One of the two posted user messages makes the task set child_ready to 1.
  ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ready.get(), 1);
  host_.reset();
  // Destroying the host destroys its window.
  EXPECT_FALSE(platform::IsWindow(window));
}

// The host's destructor serves what is still queued, in order; a record
// whose observer throws is logged and the next one still served.
TEST_F(TaskModel, TheHostServesEveryQueuedRecordEvenPastAThrowingObserver) {
  // The fixture's host is dropped so that only the host built below observes.
  host_.reset();
  constexpr std::int32_t kRecords = 50;
  std::vector<std::int32_t> seen;  // written by the host's thread until the host is gone
  auto host = impl::HeadlessInstallHost::Create(
      impl::ControlSettings{}, [&seen](const impl::HeadlessInstallHost::Record& record) {
        const auto* status = std::get_if<InstallStatus>(&record);
        if (status == nullptr) return;
        seen.push_back(status->state);
        // Throwing on state 2 checks that states 3 to 50 are still delivered after a failing
        // observer.
        if (status->state == 2) throw std::runtime_error("observer fails");
      });
  for (std::int32_t state = 1; state <= kRecords; ++state) {
    InstallStatus status;
    status.state = state;
    host->NotifyInstallCtrl(status);
  }
  // The destructor serves everything still queued before it returns, so seen is complete and no
  // longer written when compared.
  host.reset();
  std::vector<std::int32_t> expected(kRecords);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(seen, expected);
}

TEST_F(TaskModel, TheUnzipToolGoesToTheInstallResourcesFolder) {
  ScriptedTask task(host_, Settings());
  const WString path = task.unzip_tool_path();
  // The UTF-16 path is narrowed char by char only for the failure message.
  EXPECT_TRUE(path.ends_with(u"\\Velmora\\Pelrin\\install-resources\\7za.dll")) << std::string(path.begin(), path.end());
}

TEST_F(TaskModel, WithoutToastsTheStartGoesOn) {
  // With no D-Bus session, no display and a missing runtime directory, toast initialisation must
  // fail.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  // The log is opened for appending, and the failures are counted in it afterwards.
  Logger::Instance().Start("pelrin_install", std::ios::app);
  {
    ScriptedTask task(host_, Settings(/*tips=*/true));
    task.NotifyStart();
    // A second start with tips on logs a second failure and still leaves the state at kStateStart.
    task.NotifyStart();
    EXPECT_EQ(task.state(), impl::kStateStart);
  }
  {
    ScriptedTask task(host_, Settings(/*tips=*/false));
    // With tips off there is no toast attempt, so this start adds no failure line.
    task.NotifyStart();
  }
  const auto log = platform::ToHostPath(Logger::Instance().log_path());
  Logger::Instance().Stop();
  const std::string text = test_support::ReadFile(*log);
  std::size_t fails = 0;
  for (std::size_t at = text.find("WinToast::initialize fail"); at != std::string::npos;
       at = text.find("WinToast::initialize fail", at + 1)) {
    ++fails;
  }
  EXPECT_EQ(fails, 2u) << "once per start with tips on";
}

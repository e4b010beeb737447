// Downloading one component: the retry loop around the kit, its watchdog,
// the fallback download, cancel and pause, and what the store, the window
// and analytics learn.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/logger.h"
#include "impl/install.h"
#include "recording_install.h"
#include "platform/paths.h"
#include "scripted_server.h"
#include "support/backend_fixture.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "teemo/resume_state.h"
#include "teemo/teemo.h"
#include "test_backend/test_backend.h"
#include "web_client/network_limits.h"

namespace {
namespace fs = std::filesystem;
using test_backend::Fault;
using namespace std::chrono_literals;

using impl_test::Events;
using impl_test::RecordingInstall;
using test_support::RecordingWindow;

// How long a test waits for a download to reach a given point.
constexpr std::chrono::milliseconds kReachedWait = 60s;

// A speed period no test lasts: the download watchdog never samples.
constexpr int64_t kNoSpeedSamplesMs = 24 * 3600 * 1000;

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
const std::string k500 = "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class ComponentDownload : public test_support::StartedBackendFixture {
 protected:
  void SetUp() override {
    // No speed samples unless a test watches the watchdog: under load the
    // zero samples of slow attempts add up across a component's retries
    // and the watchdog would restart one that the test expects to end.
    teemo::SetTimingForTesting(20, kNoSpeedSamplesMs, 1000);
    impl::SetDownloadTimingForTesting(20, 20, 20, 1);
    ASSERT_NO_FATAL_FAILURE(StartedBackendFixture::SetUp());
    task_ = std::make_shared<RecordingInstall>(window_, impl::TaskSettings{});
  }
  void TearDown() override {
    teemo::SetTimingForTesting(0, 0, 0);
    impl::SetDownloadTimingForTesting(0, 0, 0, 0);
  }

  WString Target(const std::string& name) const { return platform::ToWindowsPath(files_.path() / name); }
  fs::path Host(const std::string& name) const { return files_.path() / name; }
  data::Component Component(const std::string& url, uint64_t size = 1000) const {
    data::Component c;
    c.name = "engine";
    c.type = 3;
    c.size = size;
    c.url = url;
    return c;
  }
  std::string ReadLog() {
    const auto log = platform::ToHostPath(Logger::Instance().log_path());
    Logger::Instance().Stop();
    return log ? test_support::ReadFile(*log) : std::string();
  }

  test_support::TempDir files_{"files"};
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::shared_ptr<RecordingInstall> task_;
};

TEST_F(ComponentDownload, DownloadsAndReportsStartAndEnd) {
  backend_.AddFile("/engine.7z", std::string(300000, 'x'));
  task_->set_total_size(300000);
  task_->NotifyDownloadStart();
  EXPECT_EQ(task_->DoDownload(Target("engine.7z"), Component(backend_.BaseUrl() + "/engine.7z", 300000)),
            impl::kInstOk);
  task_->NotifyDownloadComplete();
  EXPECT_EQ(fs::file_size(Host("engine.7z")), 300000u);
  EXPECT_EQ(task_->store_statuses(), (std::vector<std::string>{"INIT", "complete"}));
  EXPECT_EQ(task_->state(), impl::kStateDownloadComplete);
  ASSERT_EQ(Events("installer_component_download_start").size(), 1u);
  const auto end = Events("installer_component_download_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].at("result"), "0");
  EXPECT_EQ(end[0].at("component_name"), "engine");
  EXPECT_EQ(end[0].at("cost_size"), "300000");
  EXPECT_EQ(Events("installer_request_start").size(), 1u);
}

TEST_F(ComponentDownload, CancelDuringTheThirdAttemptEndsAtOnce) {
  // Two failed attempts, then a third that hangs until the cancel.
  impl_test::ScriptedServer server([](int n) -> std::optional<std::string> {
    if (n < 2) return k500;
    return std::nullopt;
  });
  teemo::SetTimingForTesting(20, kNoSpeedSamplesMs, 60000);
  int32_t result = -1;
  std::thread task([&] { result = task_->DoDownload(Target("a.7z"), Component(server.Url("/a.7z"))); });
  ASSERT_TRUE(test_support::WaitFor([&] { return server.connections() >= 3; }, kReachedWait));
  task_->Cancel();
  task.join();
  EXPECT_EQ(result, impl::kInstUserCancelled);
  EXPECT_EQ(server.connections(), 3) << "no further attempt and no fallback download";
  const auto end = Events("installer_component_download_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].at("result"), "2");
  EXPECT_EQ(end[0].at("error_message"), "user_cancel");
}

TEST_F(ComponentDownload, CancelDuringThePauseBetweenAttemptsEndsAtOnce) {
  impl_test::ScriptedServer server([](int) -> std::optional<std::string> { return k500; });
  // A pause far longer than the test may take: only the cancel can end it.
  impl::SetDownloadTimingForTesting(600000, 20, 20, 1);
  int32_t result = -1;
  std::thread task([&] { result = task_->DoDownload(Target("a.7z"), Component(server.Url("/a.7z"))); });
  ASSERT_TRUE(test_support::WaitFor([&] { return server.connections() >= 1; }, kReachedWait));
  task_->Cancel();
  task.join();
  EXPECT_EQ(result, impl::kInstUserCancelled);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(fs::exists(Host("a.7z")));
}

TEST_F(ComponentDownload, TwoEmptySuccessesGiveUpAfterOneFallbackDownload) {
  Logger::Instance().Start("pelrin_install", std::ios::app);
  backend_.AddFile("/empty.7z", "");
  test_support::WriteFile(teemo::MetaFilePath(Host("empty.7z")), "stale");
  test_support::WriteFile(teemo::IndexFilePath(Host("empty.7z")), "stale");
  const std::string url = backend_.BaseUrl() + "/empty.7z";
  EXPECT_EQ(task_->DoDownload(Target("empty.7z"), Component(url)), impl::kInstDownloadFailed);
  // Two probes of the kit (each a whole, empty answer), one fallback GET.
  EXPECT_EQ(backend_.RequestsTo("/empty.7z").size(), 3u);
  EXPECT_FALSE(fs::exists(teemo::MetaFilePath(Host("empty.7z"))));
  EXPECT_FALSE(fs::exists(teemo::IndexFilePath(Host("empty.7z"))));
  EXPECT_FALSE(fs::exists(Host("empty.7z")));
  const auto error = Events("ry_error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].at("error_code"), "2");
  EXPECT_EQ(error[0].at("error_message"), url);
  // The fallback's empty answer wrote no file: its size is unreadable.
  EXPECT_EQ(error[0].at("error_message_1"), "file_size=18446744073709551615");
  const auto end = Events("installer_component_download_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].at("result"), "-1");
  EXPECT_EQ(end[0].at("error_message"), "empty_file size=18446744073709551615");
  const std::string log = ReadLog();
  EXPECT_NE(log.find("empty file retry exhausted (2 times), give up fast to avoid UI stuck at 0%"), std::string::npos);
}

TEST_F(ComponentDownload, UnknownFileThenFallback404ReportsTheProbe) {
  Logger::Instance().Start("pelrin_install", std::ios::app);
  const std::string url = backend_.BaseUrl() + "/missing.7z";
  EXPECT_EQ(task_->DoDownload(Target("missing.7z"), Component(url)), impl::kInstDownloadFailed);
  const auto error = Events("ry_error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].at("detail_code_0"), "31");
  EXPECT_EQ(error[0].at("detail_code_2"), "404");
  EXPECT_EQ(error[0].at("detail_code_3"), "0");
  EXPECT_EQ(error[0].at("error_message"), url);
  EXPECT_EQ(error[0].at("error_message_1"), "0") << "the HEAD probe itself went through";
  EXPECT_EQ(error[0].at("error_message_2"), "404");
  const auto end = Events("installer_component_download_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].at("error_message").rfind("teemo=31 winhttp_err=", 0), 0u);
  const std::string log = ReadLog();
  EXPECT_NE(log.find("download 1 times, result 31"), std::string::npos);
  EXPECT_NE(log.find("download 15 times, result 31"), std::string::npos);
  EXPECT_EQ(log.find("download 16 times"), std::string::npos);
}

// The error probe of a download that the kit could not size meets a
// redirect loop: it stops at the redirect limit, at once, instead of
// following the loop until its time limit.
TEST_F(ComponentDownload, ProbeOfARedirectLoopStopsAtTheRedirectLimit) {
  backend_.AddRedirect("/loop.7z", "/loop.7z");
  const std::string url = backend_.BaseUrl() + "/loop.7z";
  EXPECT_EQ(task_->DoDownload(Target("loop.7z"), Component(url)), impl::kInstDownloadFailed);
  const auto error = Events("ry_error");
  ASSERT_EQ(error.size(), 1u) << testing::PrintToString(error);
  EXPECT_EQ(error[0].at("error_message_1"), std::to_string(CURLE_TOO_MANY_REDIRECTS));
  size_t probes = 0;
  for (const auto& request : backend_.RequestsTo("/loop.7z")) probes += request.method == "HEAD" ? 1 : 0;
  EXPECT_EQ(probes, static_cast<size_t>(web_client::kMaxRedirects) + 1);
}

TEST_F(ComponentDownload, ShortBodiesAreNeverASuccess) {
  // Every answer announces the whole length and breaks off halfway, to the
  // kit and to the fallback download alike.
  test_backend::TestBackend dropping;
  test_support::TempDir state2{"backend2"};
  ASSERT_TRUE(test_support::StartTrustedBackend(dropping, state2.path()));
  dropping.AddFile("/short.7z", std::string(65536, 'y'));
  dropping.SetFault("/short.7z", Fault{Fault::Kind::kDropMidBody, 0, -1});
  EXPECT_EQ(task_->DoDownload(Target("short.7z"), Component(dropping.BaseUrl() + "/short.7z")),
            impl::kInstDownloadFailed);
  EXPECT_FALSE(fs::exists(Host("short.7z")) && fs::file_size(Host("short.7z")) == 65536u);
  const auto end = Events("installer_component_download_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].at("result"), "-1");
}

// A transfer without data: paused and resumed after 31 zero samples, and
// restarted at the fourth such stall; the next attempt succeeds.
TEST_F(ComponentDownload, StalledTransferIsNudgedThenRestarted) {
  Logger::Instance().Start("pelrin_install", std::ios::app);
  impl_test::ScriptedServer server([](int n) -> std::optional<std::string> {
    if (n == 0) return std::nullopt;
    return kHello;
  });
  teemo::SetTimingForTesting(20, 5, 60000);
  EXPECT_EQ(task_->DoDownload(Target("stall.7z"), Component(server.Url("/stall.7z"))), impl::kInstOk);
  EXPECT_EQ(test_support::ReadFile(Host("stall.7z")), "hello");
  const std::string log = ReadLog();
  for (const char* line : {"resume teemo 1 times", "resume teemo 3 times", "restart teemo",
                           "download 1 times, result 12", "download 2 times, result 0"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("resume teemo 4 times"), std::string::npos);
}

TEST(ShownDownloadPercent, AddsTheBonusBelowTheCeilingAndNeverGoesBack) {
  struct Case {
    double percent, bonus, highest, shown;
  };
  const Case cases[] = {
      {50, 3, 0, 53},   // bonus added
      {95, 3, 0, 98},   // at the ceiling still added
      {96, 3, 0, 96},   // past it: the true percent
      {96, 3, 97, 97},  // ... but never below what was shown
      {99, 0, 97, 99},  // the true percent passes the held value
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(impl::ShownDownloadPercent(c.percent, c.bonus, c.highest), c.shown)
        << c.percent << " + " << c.bonus << " after " << c.highest;
  }
}

// A paused download waits on the pause word; the cancel must wake it, and a
// resume after the cancel must not undo it.
TEST_F(ComponentDownload, CancelEndsAPausedDownloadForGood) {
  backend_.AddGeneratedFile("/a.7z", 1024);
  task_->Pause();
  int32_t result = -1;
  std::thread task([&] { result = task_->DoDownload(Target("a.7z"), Component(backend_.BaseUrl() + "/a.7z", 1024)); });
  task_->Cancel();
  task.join();
  EXPECT_EQ(result, impl::kInstUserCancelled);
  EXPECT_TRUE(backend_.RequestsTo("/a.7z").empty());
  task_->Resume();
  EXPECT_EQ(task_->command(), 2);
  EXPECT_EQ(task_->DoDownload(Target("a.7z"), Component(backend_.BaseUrl() + "/a.7z", 1024)), impl::kInstUserCancelled);
  EXPECT_TRUE(backend_.RequestsTo("/a.7z").empty());
}

TEST_F(ComponentDownload, PauseHoldsTheDownloadAndTellsTheStoreOnce) {
  backend_.AddGeneratedFile("/big.7z", 256 * 1024 * 1024);
  backend_.SetFault("/big.7z", Fault{Fault::Kind::kNoRange, 0, -1});
  task_->set_total_size(256 * 1024 * 1024);
  // Paused before the start: the download waits for the resume.
  task_->Pause();
  int32_t result = -1;
  std::thread task([&] {
    result = task_->DoDownload(Target("big.7z"), Component(backend_.BaseUrl() + "/big.7z", 256 * 1024 * 1024));
  });
  std::this_thread::yield();
  EXPECT_TRUE(backend_.RequestsTo("/big.7z").empty());
  task_->Resume();
  ASSERT_TRUE(test_support::WaitFor([&] { return !window_->statuses().empty(); }, kReachedWait));
  task_->Pause();
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        const auto s = task_->store_statuses();
        return std::count(s.begin(), s.end(), "paused") == 1;
      },
      kReachedWait));
  task_->Resume();
  task_->Cancel();
  task.join();
  EXPECT_EQ(result, impl::kInstUserCancelled);
  const auto s = task_->store_statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), "paused"), 1);
  const auto statuses = window_->statuses();
  for (size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_GE(*statuses[i].percent, *statuses[i - 1].percent) << "progress went back";
  }
}

}  // namespace

namespace {

// The list names the size: a server that claims more fails every attempt
// of the kit and the fallback download alike, and nothing beyond the size
// reaches the disk.
TEST_F(ComponentDownload, ServerClaimingMoreThanTheListFails) {
  backend_.AddGeneratedFile("/claims-more.7z", 64 * 1024 * 1024);
  EXPECT_EQ(task_->DoDownload(Target("c.7z"), Component(backend_.BaseUrl() + "/claims-more.7z", 5000)),
            impl::kInstDownloadFailed);
  EXPECT_FALSE(fs::exists(Host("c.7z")));
  const auto end = Events("installer_component_download_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].at("result"), "-1");
}

}  // namespace

// The environment-check watcher against the test product running as
// Pelrin.exe, whose answers to query 1 each test scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "impl/control_messages.h"
#include "impl/install_notify.h"
#include "impl/install_status.h"
#include "ipc/ipc_center.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "tool/check_environment.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps the states the watcher reports.
class StateRecorder final : public impl::IInstallNotify {
 public:
  void NotifyInstallCtrl(const impl::InstallStatus& status) override {
    std::lock_guard lock(mutex_);
    states_.push_back(status.state);
    EXPECT_FALSE(status.component_type || status.percent || status.count || status.message);
  }
  void NotifyAppInstallCtrl(const impl::AppInstallCtrl&) override {}
  void OnInstallCtrl(const impl::InstallStatus&) override {}
  void OnAppInstallCtrl(const impl::AppInstallCtrl&) override {}
  void OnUserInstallCtrl(const impl::InstallCtrl&) override {}

  std::vector<std::int32_t> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::int32_t> states_;
};

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class EnvCheckWatcher : public testing::Test {
 protected:
  void SetUp() override {
    diagnosis::SetEnvCheckPollIntervalForTesting(std::chrono::milliseconds(5));
    program_ = folder_.path() / "Pelrin.exe";
    test_support::CopyProgram(PELRIN_TEST_PRODUCT, program_);
    record_ = folder_.path() / "product.jsonl";
    setenv("PELRIN_TEST_PRODUCT_RECORD", record_.c_str(), 1);
    setenv("PELRIN_TEST_PRODUCT_LIFETIME_MS", "120000", 1);
    IpcCenter::Instance().Init(ipc::ClientType::kPelrinInstaller);
  }

  void TearDown() override { IpcCenter::Instance().Uninit(); }

  // Starts the product with these answers to query 1 (the last repeated)
  // and waits until it takes messages.
  void StartProduct(const json& replies) {
    setenv("PELRIN_TEST_PRODUCT_STORE_STATE", replies.dump().c_str(), 1);
    product_.emplace(program_.string(), std::vector<std::string>{program_.string()});
    ASSERT_TRUE(test_support::WaitFor([&] { return Count("joined") == 1; }));
  }

  size_t Count(const std::string& event) const {
    size_t n = 0;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line, nullptr, false);
      n += entry.is_object() && entry.value("event", "") == event ? 1 : 0;
    }
    return n;
  }

  static json Repeat(const json& reply, int times) {
    json out = json::array();
    for (int i = 0; i < times; ++i) out.push_back(reply);
    return out;
  }

  test_support::TempDir folder_;
  fs::path program_;
  fs::path record_;
  std::optional<test_support::ChildProcess> product_;
  StateRecorder recorder_;
};

}  // namespace

TEST(StoreStateReplyJson, WebviewLoadedCountsOnlyWhenPresentAndTrue) {
  struct Case {
    const char* text;
    bool parses;
    bool state;
    bool webview_loaded;
  } cases[] = {
      {R"({"state":true,"webview_loaded":true})", true, true, true},
      {R"({"state":true})", true, true, false},
      {R"({"state":true,"webview_loaded":null})", true, true, false},
      {R"({"state":false,"webview_loaded":true})", true, false, true},
      {R"({"webview_loaded":true})", false, false, false},
      {R"({"state":1})", false, false, false},
      {R"({"state":true,"webview_loaded":"yes"})", false, false, false},
      {R"(null)", false, false, false},
  };
  for (const Case& c : cases) {
    diagnosis::StoreStateReply reply;
    try {
      reply = json::parse(c.text).get<diagnosis::StoreStateReply>();
      EXPECT_TRUE(c.parses) << c.text;
      EXPECT_EQ(reply.state, c.state) << c.text;
      EXPECT_EQ(reply.webview_loaded, std::optional<bool>(c.webview_loaded)) << c.text;
    } catch (const json::exception&) {
      EXPECT_FALSE(c.parses) << c.text;
    }
  }
}

TEST_F(EnvCheckWatcher, OnlyAReplyWithWebviewLoadedTrueIsAReadyWebview) {
  const json replies = json::array({
      json::parse(R"({"state":true})"),
      json::parse(R"({"state":true,"webview_loaded":null})"),
      json::parse(R"({"state":true,"webview_loaded":false})"),
      json::parse(R"({"state":false,"webview_loaded":true})"),
      json::parse(R"({"webview_loaded":true})"),
      json::parse(R"(null)"),
      json::parse(R"({"state":true,"webview_loaded":true})"),
  });
  StartProduct(replies);
  for (size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_FALSE(diagnosis::IsWebviewReady()) << replies[i];
  EXPECT_TRUE(diagnosis::IsWebviewReady());
  EXPECT_EQ(Count("query"), replies.size());
}

TEST_F(EnvCheckWatcher, AStartedReportOlderThanThreeSecondsDoesNotCount) {
  test_support::LogCapture log;
  StartProduct(json::array({{{"state", true}}}));
  impl::EnvCheckStartTime.store(SteadyNowNs() - 4'000'000'000);
  EXPECT_FALSE(diagnosis::IsEnvironmentCheckWorking());
  impl::EnvCheckStartTime.store(SteadyNowNs());
  EXPECT_TRUE(diagnosis::IsEnvironmentCheckWorking());
  EXPECT_EQ(log.StopAndReadLinesWith("query store state failed. timestamp not match").size(), 1u);
}

TEST_F(EnvCheckWatcher, SixteenFailedPollsReportTheTimeoutOnce) {
  StartProduct(json::array({{{"state", false}}}));
  // The product ran already: no web-view polls, only the sixteen that fail.
  diagnosis::WatchEnvironmentCheck(base::CancellationToken(), true, &recorder_);
  EXPECT_EQ(recorder_.States(), std::vector<std::int32_t>{impl::kStateEnvCheckTimeout});
  EXPECT_EQ(Count("query"), 16u);
}

TEST_F(EnvCheckWatcher, TheWebviewPhaseEndsAtTheFirstReadyWebview) {
  json replies = Repeat({{"state", true}, {"webview_loaded", false}}, 3);
  replies.push_back({{"state", true}, {"webview_loaded", true}});
  replies.push_back({{"state", false}});
  StartProduct(replies);
  diagnosis::WatchEnvironmentCheck(base::CancellationToken(), false, &recorder_);
  EXPECT_EQ(recorder_.States(), std::vector<std::int32_t>{impl::kStateEnvCheckTimeout});
  EXPECT_EQ(Count("query"), 4u + 16u);
}

TEST_F(EnvCheckWatcher, FifteenFailuresThenASuccessStartTheCountAgain) {
  // The product reports its check started every 50 ms, as message 50005.
  setenv("PELRIN_TEST_PRODUCT_ENV_CHECK_MS", "50", 1);
  impl::IInstallNotify::InitIpc(&recorder_, impl::ControlSettings{});
  // Without the reset the failure after the success would be the sixteenth.
  json replies = Repeat({{"state", false}}, 15);
  replies.push_back({{"state", true}});
  replies.push_back({{"state", false}});
  replies.push_back({{"state", true}});
  StartProduct(replies);
  ASSERT_TRUE(test_support::WaitFor([] { return impl::EnvCheckStartTime.load() != 0; }));

  diagnosis::EnvironmentCheckWatcher watcher(true, &recorder_);
  ASSERT_TRUE(test_support::WaitFor([&] { return Count("query") >= 20; }));
  EXPECT_TRUE(watcher.Stop());
  EXPECT_TRUE(recorder_.States().empty());
}

TEST_F(EnvCheckWatcher, AStopEndsTheWatchBetweenPolls) {
  StartProduct(json::array({{{"state", false}}}));
  diagnosis::SetEnvCheckPollIntervalForTesting(std::chrono::hours(1));
  diagnosis::EnvironmentCheckWatcher watcher(true, &recorder_);
  ASSERT_TRUE(test_support::WaitFor([&] { return Count("query") == 1; }));
  // The watch now sleeps for an hour; a stop ends it at once.
  EXPECT_TRUE(watcher.Stop());
  EXPECT_EQ(Count("query"), 1u);
  EXPECT_TRUE(recorder_.States().empty());
}

TEST(EnvCheckWithoutProduct, NoRunningProductIsAFailedPoll) {
  // The process table is the machine's: a neighbouring test's product may
  // run, but it is not in this test's environment either way.
  IpcCenter::Instance().Init(ipc::ClientType::kPelrinInstaller);
  EXPECT_FALSE(diagnosis::IsWebviewReady());
  EXPECT_FALSE(diagnosis::IsEnvironmentCheckWorking());
  IpcCenter::Instance().Uninit();
}

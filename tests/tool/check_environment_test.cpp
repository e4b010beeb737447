// The environment-check watcher against the test product running as
// Pelrin.exe, whose answers to query 1 each test scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "impl/control_messages.h"
#include "impl/install_notify.h"
#include "impl/install_status.h"
#include "ipc/ipc_center.h"
#include "support/child_process.h"
#include "support/fresh_messaging_layer.h"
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
  // The lock is needed because watchers may report from their own thread. Only a bare state is
  // expected: any other field set fails the test.
  void NotifyInstallCtrl(const impl::InstallStatus& status) override {
    std::lock_guard lock(mutex_);
    states_.push_back(status.state);
    EXPECT_FALSE(status.component_type || status.percent || status.count || status.message);
  }
  void NotifyAppInstallCtrl(const impl::AppInstallCtrl&) override {}
  void OnInstallCtrl(const impl::InstallStatus&) override {}
  void OnAppInstallCtrl(const impl::AppInstallCtrl&) override {}
  void OnUserInstallCtrl(const impl::InstallCtrl&) override {}

  // Returns a copy taken under the lock.
  std::vector<std::int32_t> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::int32_t> states_;
};

// Uses the same clock and unit the tests store into EnvCheckStartTime. For example, SteadyNowNs()
// - 4'000'000'000 is four seconds ago.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class EnvCheckWatcher : public testing::Test {
 protected:
  // Polls every 5 ms and installs a copy of the test product in the temp folder. The product is
  // told where to record its events and to stay up for 120000 ms, so it outlives every case.
  void SetUp() override {
    diagnosis::SetEnvCheckPollIntervalForTesting(std::chrono::milliseconds(5));
    program_ = folder_.path() / "Pelrin.exe";
    test_support::CopyProgram(PELRIN_TEST_PRODUCT, program_);
    record_ = folder_.path() / "product.jsonl";
    setenv("PELRIN_TEST_PRODUCT_RECORD", record_.c_str(), 1);
    setenv("PELRIN_TEST_PRODUCT_LIFETIME_MS", "120000", 1);
    IpcCenter::Instance().Init(ipc::ClientType::kPelrinInstaller);
  }

  // Puts back the default interval and zeroes the start time, so neither leaks into the next case.
  void TearDown() override {
    test_support::ResetMessagingLayer();
    diagnosis::SetEnvCheckPollIntervalForTesting(diagnosis::kEnvCheckPollIntervalMs);
    impl::EnvCheckStartTime.store(0);  // what the product reported, or the test stored
  }

  // Starts the product with these answers to query 1 (the last repeated)
  // and waits until it takes messages.
  void StartProduct(const json& replies) {
    // The replies must be in the environment before the child starts, since the child gets them
    // from there. Exactly one "joined" event means the product is ready for queries.
    setenv("PELRIN_TEST_PRODUCT_STORE_STATE", replies.dump().c_str(), 1);
    product_.emplace(program_.string(), std::vector<std::string>{program_.string()});
    ASSERT_TRUE(test_support::WaitFor([&] { return Count("joined") == 1; }));
  }

  // Reads the product's record one JSON line at a time. Parsing without exceptions turns a
  // malformed or half-written line into a value that is not an object, so it is skipped rather
  // than thrown.
  size_t Count(const std::string& event) const {
    size_t n = 0;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      const json entry = json::parse(line, nullptr, false);
      n += entry.is_object() && entry.value("event", "") == event ? 1 : 0;
    }
    return n;
  }

  test_support::TempDir folder_;
  fs::path program_;
  fs::path record_;
  // Empty until StartProduct, so cases that never start the product launch nothing.
  std::optional<test_support::ChildProcess> product_;
  // Shared: the control-message handlers keep it weakly.
  std::shared_ptr<StateRecorder> recorder_ = std::make_shared<StateRecorder>();
};

}  // namespace

// "state" must be a bool and is required. "webview_loaded" may be absent or null, which reads as
// false, but any other non-bool type makes parsing throw, as does a document that is not an
// object.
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
      // When get throws, the checks below are skipped and the catch instead requires the case to
      // be one that fails.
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
      json::parse(R"({"state":false,"webview_loaded":true})"),
      json::parse(R"(null)"),
      json::parse(R"({"state":true,"webview_loaded":true})"),
  });
  StartProduct(replies);
  // Reply i answers query i, so each IsWebviewReady call sends one query. Only the fifth reply has
  // webview_loaded true, giving four false results, then true, and five queries in all.
  for (size_t i = 0; i + 1 < replies.size(); ++i) EXPECT_FALSE(diagnosis::IsWebviewReady()) << replies[i];
  EXPECT_TRUE(diagnosis::IsWebviewReady());
  EXPECT_EQ(Count("query"), replies.size());
}

TEST_F(EnvCheckWatcher, AStartedReportOlderThanThreeSecondsDoesNotCount) {
  test_support::LogCapture log;
  StartProduct(json::array({{{"state", true}}}));
  // A report four seconds old is past the three-second limit, so the check counts as not working.
  impl::EnvCheckStartTime.store(SteadyNowNs() - 4'000'000'000);
  EXPECT_FALSE(diagnosis::IsEnvironmentCheckWorking());
  {
    // Reported again and again while the query runs, however long it takes.
    std::atomic<bool> done{false};
    // Refreshes the stamp every 5 ms, so it is fresh whenever the query ends.
    std::thread reporter([&] {
      while (!done) {
        impl::EnvCheckStartTime.store(SteadyNowNs());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    EXPECT_TRUE(diagnosis::IsEnvironmentCheckWorking());
    done = true;
    reporter.join();
  }
  // Only the stale call above logs the mismatch, so exactly one line appears.
  EXPECT_EQ(log.StopAndReadLinesWith("query store state failed. timestamp not match").size(), 1u);
}

TEST_F(EnvCheckWatcher, TheProductReportingItsCheckKeepsTheWatchGoingUntilStopped) {
  // The product reports its check started every 50 ms, as message 50005.
  setenv("PELRIN_TEST_PRODUCT_ENV_CHECK_MS", "50", 1);
  // Registers the recorder for control messages, which is how the product's reports reach
  // EnvCheckStartTime. The wait below relies on that.
  impl::IInstallNotify::InitIpc(recorder_, impl::ControlSettings{});
  StartProduct(json::array({{{"state", true}, {"webview_loaded", true}}}));
  ASSERT_TRUE(test_support::WaitFor([] { return impl::EnvCheckStartTime.load() != 0; }));
  // false means the product was not running before, so the watch begins with the web-view phase.
  diagnosis::EnvironmentCheckWatcher watcher(false, recorder_.get());
  // The web view, then two checks.
  ASSERT_TRUE(test_support::WaitFor([&] { return Count("query") >= 3; }));
  EXPECT_TRUE(watcher.Stop());
  // Every check succeeded, so nothing was reported.
  EXPECT_TRUE(recorder_->States().empty());
}

namespace {

// Answers a probe from a script (the last answer repeated) and counts the
// calls. Any thread.
class ScriptedProbe {
 public:
  explicit ScriptedProbe(std::vector<bool> answers) : answers_(std::move(answers)) {}
  // Before the watch asks.
  void SetAnswers(std::vector<bool> answers) { answers_ = std::move(answers); }
  // fetch_add gives each call its own index, clamped to the last answer. With {false, false,
  // false, true}, calls 0 to 2 get false and every later call gets true.
  bool operator()() {
    const size_t call = calls_.fetch_add(1);
    return answers_[std::min(call, answers_.size() - 1)];
  }
  size_t calls() const { return calls_.load(); }

 private:
  std::vector<bool> answers_;
  std::atomic<size_t> calls_{0};
};

class EnvCheckWatch : public testing::Test {
 protected:
  void SetUp() override { diagnosis::SetEnvCheckPollIntervalForTesting(std::chrono::milliseconds(1)); }
  void TearDown() override { diagnosis::SetEnvCheckPollIntervalForTesting(diagnosis::kEnvCheckPollIntervalMs); }

  // Runs the watch to its end on this thread.
  void Watch(bool product_was_running) {
    // The token is never cancelled, so the watch runs until it ends by itself.
    diagnosis::WatchEnvironmentCheck(base::CancellationToken(), product_was_running, &recorder_, Probes());
  }

  diagnosis::EnvCheckProbes Probes() {
    // The lambdas call the fixture's probes through `this`, so the counts can be read after the
    // watch.
    return {[this] { return webview_(); }, [this] { return check_(); }};
  }

  // Expands (answer, times) runs. For example, {{false, 15}, {true, 1}} gives 15 false answers,
  // then one true.
  static std::vector<bool> Answers(std::initializer_list<std::pair<bool, int>> runs) {
    std::vector<bool> out;
    for (const auto& [answer, times] : runs) out.insert(out.end(), static_cast<size_t>(times), answer);
    return out;
  }

  // Defaults: the web view is ready at once and every check fails.
  ScriptedProbe webview_{{true}};
  ScriptedProbe check_{{false}};
  StateRecorder recorder_;
};

}  // namespace

TEST_F(EnvCheckWatch, SixteenFailedPollsReportTheTimeoutOnce) {
  // The product ran already: no web-view polls, only the sixteen that fail.
  Watch(true);
  EXPECT_EQ(recorder_.States(), std::vector<std::int32_t>{impl::kStateEnvCheckTimeout});
  EXPECT_EQ(webview_.calls(), 0u);
  // 16 failing checks end the watch with one timeout state.
  EXPECT_EQ(check_.calls(), 16u);
}

// The fixture's short poll interval, with probes of each case's own.
using EnvCheckWatchPhases = EnvCheckWatch;

TEST_F(EnvCheckWatchPhases, TheWebviewPhaseEndsAtTheFirstReadyWebviewOrAfterFifteenPolls) {
  struct Case {
    std::vector<bool> webview;
    size_t webview_polls;
  } cases[] = {
      {{false, false, false, true}, 4},
      {{false}, 15},
  };
  // Each case uses its own probes and recorder, so call counts start at zero. A ready web view on
  // poll 4 ends the phase after 4 polls. One never ready stops at 15. In both cases the check
  // phase then fails 16 times.
  for (const Case& c : cases) {
    ScriptedProbe webview(c.webview);
    ScriptedProbe check({false});
    StateRecorder recorder;
    diagnosis::WatchEnvironmentCheck(base::CancellationToken(), false, &recorder,
                                     {[&] { return webview(); }, [&] { return check(); }});
    EXPECT_EQ(webview.calls(), c.webview_polls);
    EXPECT_EQ(check.calls(), 16u);
    EXPECT_EQ(recorder.States(), std::vector<std::int32_t>{impl::kStateEnvCheckTimeout});
  }
}

TEST_F(EnvCheckWatch, FifteenFailuresThenASuccessStartTheCountAgain) {
  // Without the reset the failure after the success would be the sixteenth.
  check_.SetAnswers(Answers({{false, 15}, {true, 1}, {false, 15}, {true, 1}}));
  diagnosis::EnvironmentCheckWatcher watcher(true, &recorder_, Probes());
  ASSERT_TRUE(test_support::WaitFor([&] { return check_.calls() >= 60; }));
  EXPECT_TRUE(watcher.Stop());
  EXPECT_TRUE(recorder_.States().empty());
}

TEST_F(EnvCheckWatch, AStopEndsTheWatchBetweenPolls) {
  // An hour between polls means that after the first check the watch is asleep. The count staying
  // at 1 shows Stop interrupts the sleep and does not wait for another poll.
  diagnosis::SetEnvCheckPollIntervalForTesting(std::chrono::hours(1));
  diagnosis::EnvironmentCheckWatcher watcher(true, &recorder_, Probes());
  ASSERT_TRUE(test_support::WaitFor([&] { return check_.calls() == 1; }));
  // The watch now sleeps for an hour; a stop ends it at once.
  EXPECT_TRUE(watcher.Stop());
  EXPECT_EQ(check_.calls(), 1u);
  EXPECT_TRUE(recorder_.States().empty());
}

using EnvCheckWithoutProduct = test_support::FreshMessagingLayer;

TEST_F(EnvCheckWithoutProduct, NoRunningProductIsAFailedPoll) {
  // The process table is the machine's: a neighbouring test's product may
  // run, but it is not in this test's environment either way.
  IpcCenter::Instance().Init(ipc::ClientType::kPelrinInstaller);
  EXPECT_FALSE(diagnosis::IsWebviewReady());
  EXPECT_FALSE(diagnosis::IsEnvironmentCheckWorking());
  IpcCenter::Instance().Uninit();
}

// The reporter: events held before the SDK is configured, the worker's
// order, the drain at shut-down and the debug trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "support/catalogue_capture.h"
#include "kivoral_report/init_report.h"
#include "kivoral_report/reporter.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "report/virelo_client.h"
#include "test_backend/collector.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using kivoral_report::Reporter;
namespace fs = std::filesystem;

std::vector<std::string> Names(const std::vector<test_support::CapturedEvent>& events) {
  std::vector<std::string> names;
  // Names are kept in arrival order so order checks can compare vectors directly.
  for (const auto& e : events) names.push_back(e.name);
  return names;
}

TEST(Reporter, EventsBeforeInitAreSentAfterItInOrder) {
  MultiInst::Instance().Init(u"Pelrin");
  Reporter& reporter = Reporter::GetInstance();
  // These events are reported before the capture configures the SDK, so the reporter must hold
  // them until then.
  reporter.Report("early_1", {{"k", "1"}});
  reporter.Report("early_2", {{"k", "2"}});
  test_support::CatalogueCapture capture;
  capture.Start();  // starts reporting
  reporter.Report("late", {});
  // Shutdown drains the queue, so all three events are handed over before polling starts.
  reporter.Shutdown();
  std::vector<test_support::CapturedEvent> events;
  // WaitFor polls until the collector has seen all four events or the wait gives up.
  ASSERT_TRUE(test_support::WaitFor([&] {
    events = capture.All();
    return events.size() == 4;  // with the capture's first marker
  })) << events.size();
  std::vector<std::string> names;
  for (const auto& e : events) {
    // The capture's own marker event is dropped so that only this test's events are compared.
    if (e.name != test_support::kMarkerEvent) names.push_back(e.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"early_1", "early_2", "late"}));
  // Every request was made under the configured application key.
  for (const auto& request : capture.collector().Requests()) EXPECT_EQ(request.app_key, "K7BR5PG6WGU0MJ2V");
}

TEST(Reporter, ShutdownReturnsOnlyAfterTheQueueDrained) {
  MultiInst::Instance().Init(u"Pelrin");
  test_support::CatalogueCapture capture;
  capture.Start();
  Reporter& reporter = Reporter::GetInstance();
  constexpr int kEvents = 40;
  // Each event carries its index so the order of arrival can be checked below.
  for (int i = 0; i < kEvents; ++i) reporter.Report("queued", {{"n", std::to_string(i)}});
  reporter.Shutdown();
  // Direct now; every queued event was handed to the SDK before, so this
  // one comes last.
  reporter.Report("after_shutdown", {});
  std::vector<test_support::CapturedEvent> events;
  ASSERT_TRUE(test_support::WaitFor([&] {
    events = capture.All();
    // The count is 40 queued events, plus after_shutdown, plus the capture's marker.
    return events.size() == static_cast<std::size_t>(kEvents + 2);
  })) << events.size();
  EXPECT_EQ(events.back().name, "after_shutdown");
  int n = 0;
  // The "queued" events must arrive with n running 0, 1, 2… without gap or swap.
  for (const auto& e : events) {
    if (e.name != "queued") continue;
    EXPECT_EQ(e.params.at("n"), std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, kEvents);
}

// A process about to end stops queueing: its next event reaches the
// collector at once while the worker still holds the queue, whose events
// follow once it goes on (Shutdown waits for them).
TEST(Reporter, StopQueueingReportsAtOnceWhileTheQueueIsHeld) {
  MultiInst::Instance().Init(u"Pelrin");
  // A local collector that uses the test key from the source tree; PELRIN_COLLECTOR below points
  // the SDK at it.
  test_backend::Collector collector(
      test_support::ReadFile(std::string(PELRIN_SOURCE_DIR) + "/tools/test_backend/keys/analytics_rsa_private.pem"));
  ASSERT_TRUE(collector.Start());
  setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + std::to_string(collector.port())).c_str(), 1);
  // Event codes from every request, flattened in the order the collector received them.
  const auto arrived = [&collector] {
    std::vector<std::string> names;
    for (const auto& request : collector.Requests()) {
      for (const auto& event : request.events) names.push_back(event.event_code);
    }
    return names;
  };
  Reporter& reporter = Reporter::GetInstance();
  std::promise<void> release;
  // The future is shared and copied into the hook, so the worker can wait on it after this frame's
  // promise is touched.
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  // The hook runs on the worker before a queued report, and blocks it there until
  // release.set_value().
  reporter.SetBeforeQueuedReportForTesting([&held, released] {
    held = true;
    released.wait();
  });
  reporter.Report("queued", {});
  kivoral_report::InitReport(base::DetachedTasks());
  // Only once `held` is true is the worker known to be stuck holding "queued".
  ASSERT_TRUE(test_support::WaitFor([&held] { return held.load(); }));
  reporter.StopQueueing();
  reporter.Report("at_once", {});
  // While the worker is blocked, only the direct event may have arrived.
  EXPECT_TRUE(test_support::WaitFor([&] { return arrived() == std::vector<std::string>{"at_once"}; }))
      << arrived().size();
  // Releasing the worker lets "queued" go out after "at_once"; Shutdown then waits for it.
  release.set_value();
  reporter.Shutdown();
  EXPECT_TRUE(test_support::WaitFor([&] { return arrived().size() == 2; })) << arrived().size();
  EXPECT_EQ(arrived(), (std::vector<std::string>{"at_once", "queued"}));
  // The singleton and SDK state are reset so later tests in this process start unconfigured.
  reporter.ResetForTesting();
  EXPECT_TRUE(VireloClient::ResetForTesting());
}

TEST(Reporter, DebugTraceGoesToAnOwnerOnlyFileOnlyWithTheSwitch) {
  MultiInst::Instance().Init(u"Pelrin");
  // This registry switch under layout slot 0 turns the debug trace on.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetKeyPath(0), u"DEV_enable_virelo_debug", 1));
  test_support::CatalogueCapture capture;
  capture.Start();
  // The explicit length 6 keeps every byte. The last byte is not valid UTF-8, and the trace is
  // expected to carry it as the three-byte replacement sequence.
  Reporter::GetInstance().Report("traced", {{"wifi", std::string("caf\xC3\xA9\xFF", 6)}});
  const auto events = capture.Events();
  ASSERT_EQ(Names(events), std::vector<std::string>{"traced"});
  Reporter::GetInstance().Shutdown();

  const auto folder = platform::ToHostPath(platform::GetTempPath() + u"Velmora\\Pelrin\\logs\\virelo_report");
  ASSERT_TRUE(folder);
  fs::path log_file;
  // The last directory entry is taken as the trace file; an empty path means none was written.
  for (const auto& entry : fs::directory_iterator(*folder)) log_file = entry.path();
  ASSERT_FALSE(log_file.empty());
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  // The folder must be owner-only (0700) and the file owner-read/write only (0600).
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(log_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = test_support::ReadFile(log_file);
  // The line holds the event name, its parameters as JSON and a CRLF ending.
  EXPECT_NE(text.find("[VireloReportLog][Event]traced, [Param]{\"wifi\":\"caf\xC3\xA9\xEF\xBF\xBD\"}\r\n"),
            std::string::npos)
      << text;
  // The line starts with month-day and a millisecond time, not the year.
  const std::size_t line = text.find("traced") - std::string("[VireloReportLog][Event]").size() - 19;
  EXPECT_EQ(text[line + 2], '-');
  EXPECT_EQ(text[line + 14], '.');
}

TEST(Reporter, NoTraceWithoutTheSwitch) {
  MultiInst::Instance().Init(u"Pelrin");
  test_support::CatalogueCapture capture;
  capture.Start();
  Reporter::GetInstance().Report("untraced", {});
  ASSERT_EQ(capture.Events().size(), 1u);
  Reporter::GetInstance().Shutdown();
  const auto folder = platform::ToHostPath(platform::GetTempPath() + u"Velmora\\Pelrin\\logs\\virelo_report");
  ASSERT_TRUE(folder);
  // Without the switch not even the trace folder is created.
  EXPECT_FALSE(fs::exists(*folder));
}

}  // namespace

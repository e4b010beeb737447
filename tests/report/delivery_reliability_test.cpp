// The delivery promise when something goes wrong, with child processes of
// the delivery probe:
// - SIGKILL: a process reports events and is killed at a random moment; a
//   second process then starts with the same store. Every event that was
//   stored (or had reached the collector) by the time of the kill must reach
//   the collector, once or more. Size: PELRIN_TESTING_DELIVERY_ROUNDS rounds
//   (default 1) of PELRIN_TESTING_DELIVERY_EVENTS events (default 100); the
//   full run is 10 rounds of 1,000. Each round prints its figures.
// - A store another process keeps locked: every event still reaches the
//   collector, and the stop keeps to its own bounded wait.
// - SIGKILL while the "A100" counter is written: the counter file is never
//   left cut, so no two events ever carry the same value.
// - std::exit on a thread of its own while the transport still sends and
//   the main thread still reports: the process ends with its own status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "report/delivery_support.h"
#include "report/utils/ini_cache.h"
#include "support/child_process.h"
#include "support/sanitizer_logs.h"
#include "support/wait_for.h"

namespace {

using delivery_test::ConfigureSdk;
using delivery_test::DbFile;
using delivery_test::Param;
using delivery_test::PointAtCollector;
using delivery_test::Sql;

int SettingOr(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::set<int> Numbers(const std::string& lines) {
  std::set<int> numbers;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) numbers.insert(std::stoi(line));
  }
  return numbers;
}

struct RoundFigures {
  int accepted = 0;         // Report accepted before the kill
  int stored_or_sent = 0;   // in the store or at the collector at the kill
  int unstored = 0;         // accepted, still in memory at the kill
  int lost = 0;             // stored or sent, never delivered
  int duplicates = 0;       // deliveries beyond the first
};

// A scratch folder with the store of this process's SDK settings (which the
// probes take on), and a collector they all point at.
struct Harness {
  explicit Harness(const char* name) : dir(name) {
    ConfigureSdk(dir.path());
    db = DbFile();
    collecting = collector.Start();
    PointAtCollector(collector.port());
  }
  test_support::TempDir dir;
  std::filesystem::path db;
  test_backend::Collector collector{delivery_test::PrivateKey()};
  bool collecting = false;
};

RoundFigures RunRound(int round, int events, std::mt19937& random) {
  RoundFigures figures;
  Harness harness("delivery-round");
  EXPECT_TRUE(harness.collecting);
  const auto& dir = harness.dir;
  const auto& db = harness.db;
  auto& collector = harness.collector;
  const auto accepted_file = dir.path() / "accepted";
  const auto started_file = dir.path() / "started";

  test_support::ChildProcess reporter(PELRIN_DELIVERY_PROBE,
                                     {"report", dir.path().string(), std::to_string(events), accepted_file.string(),
                                      started_file.string()});
  EXPECT_TRUE(test_support::WaitForFile(started_file));
  // A random moment of the reporter's life: after a random number of
  // accepted events (all of them included, when only deliveries remain),
  // and a random part of a cycle more.
  std::uniform_int_distribution<int> kill_after_events(0, events);
  std::uniform_int_distribution<int> extra_ms(0, 100);
  const std::size_t target = static_cast<std::size_t>(kill_after_events(random));
  EXPECT_TRUE(test_support::WaitFor([&] { return Numbers(test_support::ReadFile(accepted_file)).size() >= target; },
                                    std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms(random)));
  reporter.Kill();

  const std::set<int> accepted = Numbers(test_support::ReadFile(accepted_file));
  std::set<int> stored = Numbers(Sql(db, "SELECT json_extract(CAST(event_content AS TEXT), '$.h') FROM virelo_events"));
  for (const auto& request : collector.Requests()) stored.insert(std::stoi(Param(request.events.at(0), "h")));

  test_support::ChildProcess sender(PELRIN_DELIVERY_PROBE, {"deliver", dir.path().string(), "120"});
  EXPECT_EQ(sender.Wait(std::chrono::seconds(180)), 0) << "round " << round << ": the store did not empty";

  std::map<int, int> delivered;
  for (const auto& request : collector.Requests()) ++delivered[std::stoi(Param(request.events.at(0), "h"))];
  EXPECT_TRUE(collector.Errors().empty());
  figures.accepted = static_cast<int>(accepted.size());
  figures.stored_or_sent = static_cast<int>(stored.size());
  for (int id : accepted) figures.unstored += stored.count(id) == 0;
  for (int id : stored) figures.lost += delivered.count(id) == 0;
  for (const auto& [id, times] : delivered) figures.duplicates += times - 1;
  std::printf("round %d: accepted %d, stored or sent at the kill %d, in memory only %d, lost %d, duplicates %d\n",
              round, figures.accepted, figures.stored_or_sent, figures.unstored, figures.lost, figures.duplicates);
  std::fflush(stdout);
  return figures;
}

TEST(DeliveryReliability, KilledReporterLosesNoStoredEvent) {
  const int rounds = SettingOr("PELRIN_TESTING_DELIVERY_ROUNDS", 1);
  const int events = SettingOr("PELRIN_TESTING_DELIVERY_EVENTS", 100);
  std::mt19937 random(std::random_device{}());
  RoundFigures total;
  for (int round = 1; round <= rounds; ++round) {
    const RoundFigures f = RunRound(round, events, random);
    total.accepted += f.accepted;
    total.stored_or_sent += f.stored_or_sent;
    total.unstored += f.unstored;
    total.lost += f.lost;
    total.duplicates += f.duplicates;
  }
  std::printf("total over %d rounds of %d events: accepted %d, stored or sent %d, in memory only %d, lost %d, "
              "duplicates %d\n",
              rounds, events, total.accepted, total.stored_or_sent, total.unstored, total.lost, total.duplicates);
  EXPECT_EQ(total.lost, 0);
}

// Another process (the sqlite3 tool) holds the store under BEGIN EXCLUSIVE
// from just after the reporter started until after it ended, while the
// reporter reports 20 events 300 ms apart with the collector up and then
// stops: each event reaches the collector although none could be written.
TEST(DeliveryUnderLock, StoreLockedThroughoutLosesNothingTheCollectorTakes) {
  constexpr int kEvents = 20;
  Harness harness("delivery-lock");
  ASSERT_TRUE(harness.collecting);
  const auto go = harness.dir.path() / "go";
  const auto started = harness.dir.path() / "started";
  test_support::ChildProcess reporter(
      PELRIN_DELIVERY_PROBE,
      {"paced", harness.dir.path().string(), std::to_string(kEvents), "300", go.string(), started.string()},
      test_support::ChildProcess::Output::kCapture);
  ASSERT_TRUE(test_support::WaitForFile(started));
  delivery_test::StoreLock lock(harness.db);
  ASSERT_TRUE(lock.locked());
  test_support::WriteFile(go, "1");

  const int reporter_exit = reporter.Wait(std::chrono::minutes(3));
  const std::string timing = reporter.ReadToEnd(std::chrono::seconds(1));
  EXPECT_TRUE(lock.Release());
  EXPECT_EQ(reporter_exit, 0);

  std::map<int, int> delivered;
  for (const auto& request : harness.collector.Requests()) ++delivered[std::stoi(Param(request.events.at(0), "h"))];
  int lost = 0;
  for (int h = 0; h < kEvents; ++h) lost += delivered.count(h) == 0;
  std::printf("store locked throughout: %d events, delivered %zu, lost %d; %s\n", kEvents, delivered.size(), lost,
              timing.c_str());
  std::fflush(stdout);
  EXPECT_EQ(lost, 0);
  // Nothing delivered is left in the store for a later process to send again.
  EXPECT_EQ(Sql(harness.db, "SELECT count(*) FROM virelo_events"), "0");
}

// A process takes "A100" values as fast as it can and is killed at a random
// moment, kKills times over, each next process on the same counter file.
// The file must hold at least the last value handed out (a kill leaves the
// old or the new file, never a cut one), so no value is handed out twice.
TEST(CounterUnderKill, KilledWritersNeverRestartTheCounter) {
  constexpr int kKills = 50;
  test_support::TempDir dir("counter-kill");
  ConfigureSdk(dir.path());
  const auto file = platform::ToHostPath(WStringView(report::VireloConfigIniPath())).value();
  const std::string section = "[" + std::filesystem::path(PELRIN_DELIVERY_PROBE).filename().string() + "]";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> lines_before_kill(1, 40);
  std::map<std::string, int> handed_out;
  int cut = 0;
  int behind = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const auto out = dir.path() / ("values-" + std::to_string(kill));
    test_support::ChildProcess counter(PELRIN_DELIVERY_PROBE, {"count", dir.path().string(), out.string()});
    const std::size_t target = static_cast<std::size_t>(lines_before_kill(random));
    std::vector<std::string> values;
    auto read_values = [&] {
      values.clear();
      std::istringstream in(test_support::ReadFile(out));
      for (std::string line; std::getline(in, line) && !in.eof();) values.push_back(line);
      return values.size() >= target;
    };
    EXPECT_TRUE(test_support::WaitFor(read_values, std::chrono::seconds(60)));
    counter.Kill();
    (void)read_values();
    for (const std::string& value : values) ++handed_out[value];

    const std::string text = test_support::ReadFile(file);
    const std::size_t at = text.find(section + "\r\nlogid=");
    std::optional<long long> stored;
    if (at != std::string::npos) stored = std::atoll(text.c_str() + at + section.size() + 8);
    if (!stored || *stored == 0) {
      ++cut;
    } else if (!values.empty() && *stored < std::atoll(values.back().c_str())) {
      ++behind;
    }
  }
  int twice = 0;
  for (const auto& [value, times] : handed_out) twice += times > 1 ? 1 : 0;
  std::printf("counter under %d kills: %zu values handed out, file cut %d times, behind %d times, "
              "values handed out twice %d\n",
              kKills, handed_out.size(), cut, behind, twice);
  std::fflush(stdout);
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(behind, 0);
  EXPECT_EQ(twice, 0);
}

// A library ends the process with std::exit on a thread of its own (as Xlib
// does when its display server goes away) while the transport's worker
// still retries many events against a collector that refuses every
// connection. The exit must stop the worker before anything it reads is
// destroyed: the process ends with the status it asked for, never with a
// sanitizer's report of memory read after it was freed. A few rounds, since
// the exit meets the worker at a different step each time.
TEST(ExitWhileSending, ExitOnAnotherThreadEndsWithItsOwnStatus) {
  constexpr int kRounds = 3;
  constexpr int kProbeExitStatus = 3;  // the probe's own
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Harness harness("delivery-exit");
    ASSERT_TRUE(harness.collecting);
    harness.collector.Stop();  // its port now refuses connections
    const std::filesystem::path reports = harness.dir.path() / "sanitizer";
    std::filesystem::create_directories(reports);
    std::optional<test_support::SanitizerLogs> sanitizer_logs(reports);
    test_support::ChildProcess probe(PELRIN_DELIVERY_PROBE, {"exit", harness.dir.path().string(), "500", "20"});
    sanitizer_logs.reset();
    EXPECT_EQ(probe.Wait(std::chrono::minutes(3)), kProbeExitStatus);
    // A report may lose the race with the exit it came during.
    EXPECT_EQ(test_support::SanitizerReports(reports), "");
  }
}

}  // namespace

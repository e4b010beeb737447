// The delivery promise under SIGKILL: a child process reports events and is
// killed at a random moment; a second process then starts with the same
// store. Every event that was stored (or had reached the collector) by the
// time of the kill must reach the collector, once or more.
//
// Size: PELRIN_TESTING_DELIVERY_ROUNDS rounds (default 1) of
// PELRIN_TESTING_DELIVERY_EVENTS events (default 100); the full run is 10
// rounds of 1,000. Each round prints its figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "report/delivery_support.h"
#include "support/child_process.h"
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

RoundFigures RunRound(int round, int events, std::mt19937& random) {
  RoundFigures figures;
  test_support::TempDir dir("delivery-round");
  ConfigureSdk(dir.path());
  const auto db = DbFile();
  const auto accepted_file = dir.path() / "accepted";
  const auto started_file = dir.path() / "started";
  test_backend::Collector collector(delivery_test::PrivateKey());
  EXPECT_TRUE(collector.Start());
  PointAtCollector(collector.port());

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

}  // namespace

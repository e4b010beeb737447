#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/device_id.h"
#include "base/env_info.h"
#include "base/event_sink.h"

namespace {

TEST(EventSink, WithoutASinkEventsAreRecordedUpToTheLimit) {
  for (std::size_t i = 0; i < base::kKeptEvents + 3; ++i) {
    base::ReportEvent("event_" + std::to_string(i), {{"i", std::to_string(i)}});
  }
  const auto events = base::RecentEvents();
  ASSERT_EQ(events.size(), base::kKeptEvents);
  EXPECT_EQ(events.front().first, "event_3");
  EXPECT_EQ(events.back().first, "event_" + std::to_string(base::kKeptEvents + 2));
  EXPECT_EQ(events.back().second.at("i"), std::to_string(base::kKeptEvents + 2));
}

TEST(EventSink, AnInstalledSinkGetsEveryEventUntilRemoved) {
  std::vector<std::string> seen;
  base::SetEventSink([&](const std::string& event, const base::EventParams& params) {
    seen.push_back(event + ":" + params.at("k"));
  });
  base::ReportEvent("one", {{"k", "1"}});
  base::ReportEvent("two", {{"k", "2"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"one:1", "two:2"}));
  EXPECT_TRUE(base::RecentEvents().empty());

  base::SetEventSink(nullptr);
  base::ReportEvent("three", {{"k", "3"}});
  EXPECT_EQ(seen.size(), 2u);
  ASSERT_EQ(base::RecentEvents().size(), 1u);
  EXPECT_EQ(base::RecentEvents()[0].first, "three");
}

// A sink replaced while other threads report: every event reaches one of
// the two, none is lost or reported twice.
TEST(EventSink, ReplacingTheSinkWhileReportingLosesNothing) {
  std::atomic<int> first{0}, second{0};
  base::SetEventSink([&](const std::string&, const base::EventParams&) { ++first; });
  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEventsPerThread; ++i) base::ReportEvent("e", {});
    });
  }
  base::SetEventSink([&](const std::string&, const base::EventParams&) { ++second; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(first + second, kThreads * kEventsPerThread);
}

TEST(DeviceId, EmptyUntilStartUpSetsAProvider) {
  EXPECT_EQ(base::DeviceId(), "");
  base::SetDeviceIdProvider([] { return std::string("00112233445566778899aabbccddeeff"); });
  EXPECT_EQ(base::DeviceId(), "00112233445566778899aabbccddeeff");
  base::SetDeviceIdProvider(nullptr);
  EXPECT_EQ(base::DeviceId(), "");
}

TEST(EnvInfo, DefaultsUntilStartUpSetsAProviderThatIsAskedPerRequest) {
  EXPECT_EQ(nlohmann::json(base::GetEnvInfo()), nlohmann::json(EnvInfo()));
  int calls = 0;
  base::SetEnvInfoProvider([&] {
    EnvInfo info;
    info.cpu_core_number = ++calls;
    return info;
  });
  EXPECT_EQ(base::GetEnvInfo().cpu_core_number, 1);
  EXPECT_EQ(base::GetEnvInfo().cpu_core_number, 2);
  const nlohmann::json j = base::GetEnvInfo();
  EXPECT_EQ(j.at("cpu_core_number"), 3);
  EXPECT_EQ(j.size(), 33u);  // every key, always
}

}  // namespace

/*
 * Tests for the process-wide hooks: the event sink with its bounded record of recent events, the
 * report catalogue, the device id provider and the environment info provider. Each case relies on
 * the state at start: no sink, so events are recorded; the default catalogue, which forwards to
 * the sink; an empty device id; and default environment info. Cases that install a hook check it
 * in place, and most put the default back before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/device_id.h"
#include "base/env_info.h"
#include "base/event_sink.h"
#include "base/report_catalogue.h"

namespace {

// Reporting kKeptEvents + 3 events drops the three oldest. With a limit of N, the record keeps
// event_3 through event_(N+2), oldest first.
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

// While a sink is installed, events bypass the record, so RecentEvents stays empty. After removal,
// recording resumes with the next event only.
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
  // The counters are atomic because each sink runs on the reporting threads.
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
  // The swap can land while threads are mid-run. The sum catches lost or doubled events but does
  // not check how they split between the two sinks.
  base::SetEventSink([&](const std::string&, const base::EventParams&) { ++second; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(first + second, kThreads * kEventsPerThread);
}

// Notes which catalogue operation ran.
class NamingCatalogue final : public base::ReportCatalogue {
 public:
  // Mutable because the overrides are const, as the catalogue interface declares them.
  mutable std::vector<std::string> calls;

  // Writes into the caller's map, so the test can see that the map is passed by reference and may
  // be extended.
  void ReportDiskConfirm(base::EventParams& params) const override {
    params["seen"] = "1";
    calls.push_back("disk_confirm");
  }
  // Each override only records its name, so the test checks which calls arrived and in what order.
  void ReportDownloadStart() const override { calls.push_back("download_start"); }
  void ReportInstallStart() const override { calls.push_back("install_start"); }
  void ReportLaunchStore(bool, const std::string&) const override { calls.push_back("launch_store"); }
  void ReportComponentDownloadStart(const std::string&, std::int32_t, std::uint64_t) const override {
    calls.push_back("component_download_start");
  }
  void ReportComponentDownloadEnd(const std::string&, std::int32_t, std::uint64_t, std::int32_t, std::int32_t,
                                  const std::string&, std::int32_t) const override {
    calls.push_back("component_download_end");
  }
  void ReportComponentInstallStart(const std::string&, std::int32_t) const override {
    calls.push_back("component_install_start");
  }
  void ReportComponentInstallEnd(const std::string&, std::int32_t, std::int32_t, std::int32_t, const std::string&,
                                 std::int32_t) const override {
    calls.push_back("component_install_end");
  }
  void ReportInstallerStage(std::int32_t, bool, std::int32_t, std::int32_t, std::int32_t) const override {
    calls.push_back("stage");
  }
  void ReportInstallToDisk(const std::string&, bool, bool, bool, const std::string&,
                           const std::string&) const override {
    calls.push_back("install_to_disk");
  }
  void ReportUpdateEnd(std::int32_t) const override { calls.push_back("update_end"); }
  void ReportUpdateException(std::int32_t) const override { calls.push_back("update_exception"); }
  void ReportDownloadComplete(std::int32_t, std::int64_t, const std::string&) const override {
    calls.push_back("download_complete");
  }
  void ReportInstallComplete(std::int32_t, std::int64_t, const std::string&) const override {
    calls.push_back("install_complete");
  }
  void ReportError(const base::ErrorReportInfo&) const override { calls.push_back("error"); }
};

// A test binary's catalogue hands the catalogue's events to the event sink
// with their own keys; an installed catalogue gets every call and nothing
// reaches the sink; with none installed the events go nowhere.
TEST(ReportCatalogue, InstalledOneGetsEveryCallAndWithoutOneNothingIsSent) {
  // The test binary's default catalogue turns these calls into "installer_stage" and "ry_error"
  // events. Their params are compared against InstallerStageParams built from the same arguments.
  base::Catalogue()->ReportInstallerStage(3, true, 1, 0, 0);
  base::ErrorReportInfo error;
  error.error_code = 7;
  base::Catalogue()->ReportError(error);
  auto events = base::RecentEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "installer_stage");
  EXPECT_EQ(events[0].second, base::InstallerStageParams(3, true, 1, 0, 0));
  EXPECT_EQ(events[1].first, "ry_error");
  EXPECT_EQ(events[1].second.at("error_code"), "7");

  // Once a catalogue is installed, both calls reach it, and the record still holds only the two
  // earlier events.
  const auto installed = std::make_shared<NamingCatalogue>();
  base::SetReportCatalogue(installed);
  base::Catalogue()->ReportInstallerStage(3, true, 1, 0, 0);
  base::EventParams disk{{"disk_type", "1"}};
  base::Catalogue()->ReportDiskConfirm(disk);
  EXPECT_EQ(installed->calls, (std::vector<std::string>{"stage", "disk_confirm"}));
  EXPECT_EQ(disk.at("seen"), "1");  // the caller's map is the catalogue's to extend
  EXPECT_EQ(base::RecentEvents().size(), 2u);

  // With null installed, calls go nowhere: neither the record nor the earlier catalogue's call
  // list grows.
  base::SetReportCatalogue(nullptr);
  base::Catalogue()->ReportDownloadStart();
  base::ErrorReportInfo dropped;
  base::Catalogue()->ReportError(dropped);
  EXPECT_EQ(base::RecentEvents().size(), 2u);
  EXPECT_EQ(installed->calls.size(), 2u);
}

// The id is empty until a provider is set, and setting a null provider makes it empty again.
TEST(DeviceId, EmptyUntilStartUpSetsAProvider) {
  EXPECT_EQ(base::DeviceId(), "");
  base::SetDeviceIdProvider([] { return std::string("00112233445566778899aabbccddeeff"); });
  EXPECT_EQ(base::DeviceId(), "00112233445566778899aabbccddeeff");
  base::SetDeviceIdProvider(nullptr);
  EXPECT_EQ(base::DeviceId(), "");
}

// The provider is called on every GetEnvInfo. The counter therefore reads 1, then 2, and the json
// conversion's own call gives 3.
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
  // The provider holds this frame's counter: the next case must not ask it.
  base::SetEnvInfoProvider({});
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/multi_inst.h"
#include "support/backend_fixture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "sysinfo/disk_list.h"
#include "tool/ai_starter_status_fetch.h"
#include "sysinfo/env_test_util.h"
#include "support/host_fixture.h"
#include "test_backend/backend_api.h"
#include "test_backend/test_backend.h"
#include "web_client/curl_request.h"
#include "web_client/network_limits.h"
#include "web_client/winhttp_client.h"

namespace {

using nlohmann::json;
using sysinfo::FetchAiStarterStatus;
using sysinfo_test::FixtureDisk;
using sysinfo_test::HostFixture;
using sysinfo_test::ScopedProfile;
using test_backend::CannedAnswer;
using test_backend::Fault;

// What an SSD with TRIM on tells in queue/discard_max_bytes.
constexpr uint64_t kTrimDiscardBytes = 2147450880;

// A machine of `cores` physical cores (one thread each) and `memory_gib`
// GiB, with drive D: on an SSD with `ssd_free_mib` free (no SSD for 0);
// an SSD whose TRIM is off (or hidden by an encryption layer) tells 0.
void DescribeMachine(HostFixture& host, int cores, uint64_t memory_gib, uint64_t ssd_free_mib,
                     const std::string& ssd_fs = "ext4", uint64_t ssd_discard_max_bytes = kTrimDiscardBytes) {
  for (int cpu = 0; cpu < cores; ++cpu) {
    host.WriteHostFile("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list",
                       std::to_string(cpu) + "\n");
  }
  host.WriteHostFile("proc/meminfo", "MemTotal:       " + std::to_string(memory_gib * 1024 * 1024) + " kB\n");
  FixtureDisk hdd;
  hdd.name = "sda";
  hdd.rotational = 1;
  hdd.bus_path = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
  host.AddDisk(hdd);
  host.AddPartition("sda", 1);
  host.AddDrive('C', 8, 1, "ext4", 100000);
  if (ssd_free_mib == 0) return;
  FixtureDisk ssd;
  ssd.name = "sdb";
  ssd.minor = 16;
  ssd.rotational = 0;
  ssd.discard_max_bytes = ssd_discard_max_bytes;
  ssd.bus_path = "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
  host.AddDisk(ssd);
  host.AddPartition("sdb", 1);
  host.AddDrive('D', 8, 17, ssd_fs, ssd_free_mib);
}

class DeviceCondition : public test_support::BackendFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BackendFixture::SetUp());
    // The local rule of this machine says 2: Windows 11, 4 cores, 8 GiB.
    DescribeMachine(host_, 4, 8, 0);
  }
  // A case that shortened the client's stall limits gives them back.
  void TearDown() override {
    web_client::SetNetworkLimitsForTesting({});
    web_client::SetPostStallTimeoutForTesting(web_client::kPostStallTimeoutMs);
  }
  void Answer(CannedAnswer answer) {
    test_backend::AddDeviceConditionRoute(backend_, std::move(answer));
  }
  HostFixture host_;
};

TEST_F(DeviceCondition, BackendAnswers) {
  struct Case {
    const char* body;
    int32_t code;
    const char* detail;
  } cases[] = {
      {R"({"satisfied":0,"check_result":[{"dimension":"memory","passed":false,"required_val":16}]})", 0,
       R"([{"dimension":"memory","passed":false,"required_val":16}])"},
      {R"({"satisfied":2})", 2, ""},
      {R"({"satisfied":true,"other":1})", 1, ""},
      {R"({"satisfied":7,"check_result":{"not":"an array"}})", 7, ""},
      // Unusable answers: the local rule decides (2 on this machine).
      {R"({"satisfied":"1"})", 2, ""},
      {R"([{"satisfied":1}])", 2, ""},
      {R"({"check_result":[]})", 2, ""},
      {"not json", 2, ""},
      {R"({"satisfied":1e300})", 2, ""},
  };
  for (const Case& c : cases) {
    Answer(CannedAnswer(200, c.body));
    const AiStarterStatusResult verdict = FetchAiStarterStatus();
    EXPECT_EQ(verdict.code, c.code) << c.body;
    EXPECT_EQ(verdict.detail, c.detail) << c.body;
  }
  const auto requests = backend_.RequestsTo(test_backend::kDeviceConditionPath);
  ASSERT_EQ(requests.size(), std::size(cases));  // the second back end was never needed
  for (const auto& r : requests) {
    EXPECT_EQ(r.signature_ok, true);
    EXPECT_EQ(r.body_problem, "");
  }
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body.at("knowledge_disk_type"), 0);
  EXPECT_EQ(body.at("env_info").at("physical_cpu_core_number"), 4);
}

TEST_F(DeviceCondition, SecondBackEndAfterAFailure) {
  Answer(CannedAnswer(200, R"({"satisfied":1})"));
  backend_.SetFault(test_backend::kDeviceConditionPath, Fault{Fault::Kind::kStatus500, 0, 1});
  EXPECT_EQ(FetchAiStarterStatus().code, 1);
  const auto requests = backend_.RequestsTo(test_backend::kDeviceConditionPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_FALSE(requests[1].Header("Kex-Access-Signature"));  // the second back end signs nothing
  EXPECT_EQ(requests[1].body_problem, "");
}

TEST_F(DeviceCondition, Status400IsAFailureOfBothBackEnds) {
  Answer(CannedAnswer(400, R"({"satisfied":1})"));
  EXPECT_EQ(FetchAiStarterStatus().code, 2);
  EXPECT_EQ(backend_.RequestsTo(test_backend::kDeviceConditionPath).size(), 2u);
}

TEST_F(DeviceCondition, RoomySsdIsReported) {
  HostFixture host;
  DescribeMachine(host, 4, 8, 20480);
  Answer(CannedAnswer(200, R"({"satisfied":1})"));
  EXPECT_EQ(FetchAiStarterStatus().code, 1);
  const auto requests = backend_.RequestsTo(test_backend::kDeviceConditionPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body).at("knowledge_disk_type"), 1);
}

// The drive the disk list shows as SSD is the SSD the check reports.
TEST_F(DeviceCondition, TheDiskListsSsdIsTheOneReported) {
  HostFixture host;
  DescribeMachine(host, 4, 8, 76800, "ext4", 0);
  const auto list = sysinfo::GetDiskInfoList(0);
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(list[1].root, u"D:/");
  ASSERT_TRUE(list[1].ssd);
  Answer(CannedAnswer(200, R"({"satisfied":1})"));
  EXPECT_EQ(FetchAiStarterStatus().code, 1);
  const auto requests = backend_.RequestsTo(test_backend::kDeviceConditionPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body).at("knowledge_disk_type"), 1);
}

// No backend at all: the local rule from the Windows release and the
// hardware.
TEST(DeviceConditionOffline, LocalRule) {
  struct Case {
    const char* name;
    const char* profile;
    int cores;
    uint64_t memory_gib;
    uint64_t ssd_free_mib;
    const char* ssd_fs;
    int32_t code;
    uint64_t ssd_discard_max_bytes = kTrimDiscardBytes;
  } cases[] = {
      {"capable Windows 10", R"({"windows_version":{"major":10,"minor":0,"build":19045}})", 8, 16, 20480, "ext4", 1},
      {"7 cores", R"({"windows_version":{"major":10,"minor":0,"build":19045}})", 7, 16, 20480, "ext4", 2},
      {"capable, SSD without TRIM", R"({})", 8, 16, 76800, "ext4", 1, 0},
      {"15 GiB", R"({})", 8, 15, 20480, "ext4", 2},
      {"SSD 1 MiB short", R"({})", 8, 16, 20479, "ext4", 2},
      {"SSD on FAT", R"({})", 8, 16, 90000, "vfat", 2},
      {"Windows 8.1", R"({"windows_version":{"major":6,"minor":3,"build":9600}})", 8, 16, 20480, "ext4", 0},
      {"release unknown", R"({"windows_version":null})", 8, 16, 20480, "ext4", 1},
      {"release unknown, small machine", R"({"windows_version":null})", 2, 4, 0, "ext4", 2},
  };
  setenv("PELRIN_BACKEND_URL", "https://127.0.0.1:1", 1);
  MultiInst::Instance().Init(u"Pelrin");
  for (const Case& c : cases) {
    ScopedProfile profile(c.profile);
    HostFixture host;
    DescribeMachine(host, c.cores, c.memory_gib, c.ssd_free_mib, c.ssd_fs, c.ssd_discard_max_bytes);
    const AiStarterStatusResult verdict = FetchAiStarterStatus();
    EXPECT_EQ(verdict.code, c.code) << c.name;
    EXPECT_EQ(verdict.detail, "") << c.name;
  }
}

TEST(DeviceConditionRequest, SerialisedCompactlyWithSortedKeys) {
  sysinfo::AiStarterStatusRequest request;
  request.knowledge_disk_type = 1;
  const auto text = sysinfo::SerializeAiStarterStatusRequest(request);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind(R"({"env_info":{"architecture":"")", 0), 0u) << *text;
  EXPECT_EQ(text->substr(text->size() - 26), R"(},"knowledge_disk_type":1})");
  EXPECT_EQ(test_backend::CheckDeviceConditionRequest(*text), "");
  request.env_info.cpu_model = "bad \xFF byte";
  EXPECT_FALSE(sysinfo::SerializeAiStarterStatusRequest(request));
}

}  // namespace

namespace {

// A backend that stalls holds neither back end past its stall limit: the
// local rule decides.
TEST_F(DeviceCondition, StalledBackendEndsInTheLocalRule) {
  web_client::curl::SetStallTimeoutForTesting(1);
  web_client::SetPostStallTimeoutForTesting(1000);
  Answer(CannedAnswer(200, R"({"satisfied":1})"));
  backend_.SetFault(test_backend::kDeviceConditionPath, Fault{Fault::Kind::kStall, 600000, -1});
  EXPECT_EQ(FetchAiStarterStatus().code, 2);
  EXPECT_GE(backend_.RequestsTo(test_backend::kDeviceConditionPath).size(), 2u);
}

}  // namespace

namespace {

// A stop is not an unreachable backend: whether it comes before the request
// or while the backend holds it, there is no verdict, and the local rule
// (which would say 2 here) does not stand in for one.
TEST_F(DeviceCondition, AStopLeavesNoVerdict) {
  Answer(CannedAnswer(200, R"({"satisfied":1})"));
  base::CancellationSource before;
  before.Cancel();
  EXPECT_EQ(FetchAiStarterStatus(before.Token()).code, -1);

  backend_.SetFault(test_backend::kDeviceConditionPath, Fault{Fault::Kind::kStall, 600000, -1});
  base::CancellationSource during;
  auto verdict = std::async(std::launch::async, [&during] { return FetchAiStarterStatus(during.Token()); });
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return !backend_.RequestsTo(test_backend::kDeviceConditionPath).empty(); }, std::chrono::seconds(120)));
  during.Cancel();
  EXPECT_EQ(verdict.get().code, -1);
}

}  // namespace

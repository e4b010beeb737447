/*
 * Tests FillEnvInfo, which gathers machine and product facts into an EnvInfo record, and the
 * record's JSON text. A global environment installs the device-id provider before any test runs,
 * and each FillEnvInfo test first calls MultiInst::Instance().Init. Part of the record is built
 * once per process and reused by later calls, even when first calls race. Other fields are read
 * again on each call from the registry, the install folder, the process table, the profile and the
 * identity provider, so the tests change those sources and check that the next call follows them.
 */
#include "sysinfo/env_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/device_id.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "platform/paths.h"
#include "report/virelo_client.h"
#include "support/temp_dir.h"
#include "sysinfo/env_test_util.h"

// The process environment, handed on unchanged to the spawned child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sysinfo_test::kProductKey;
using sysinfo_test::ScopedProfile;

// The device id as the program's start-up hands it down, before any record
// is built.
class DeviceIdWiring : public testing::Environment {
 public:
  // Runs before any test, so guid in every record comes from VireloClient::VireloDeviceId.
  void SetUp() override { base::SetDeviceIdProvider([] { return VireloClient::VireloDeviceId(); }); }
};
// Registered during static initialisation; googletest takes ownership of the object.
testing::Environment* const kDeviceIdWiring = testing::AddGlobalTestEnvironment(new DeviceIdWiring);

TEST(FillEnvInfo, IdentityLibraryIdComesFromItsProvider) {
  MultiInst::Instance().Init(u"Pelrin");
  base::SetIdentityLibraryIdProvider([] { return std::string("zorpa-id"); });
  EXPECT_EQ(FillEnvInfo().zorpa, "zorpa-id");
  // An empty provider gives an empty id, and the very next call shows it, so zorpa is not frozen
  // in the once-built record.
  base::SetIdentityLibraryIdProvider({});
  EXPECT_EQ(FillEnvInfo().zorpa, "");
}

TEST(EnvInfoJson, DefaultRecordIsExactText) {
  // nlohmann::json keeps object keys sorted, so the text is in alphabetical order; several
  // defaults are -1, -2 or 1 rather than zero.
  EXPECT_EQ(json(EnvInfo()).dump(),
            R"({"architecture":"","architecture_machine":"","client_type":-1,"cpu_core_number":0,"cpu_model":"",)"
            R"("cpu_vendor":"","drell_version":"","graphics_model":"","graphics_vendor":"","guid":"",)"
            R"("hyperv_env_state":0,"hyperv_fix_reboot_state":-2,"hyperv_state":-2,"image_version":"",)"
            R"("is_auto_pre_download":0,"is_open_market":0,"is_support_hyperv":1,"kivoral_version":"","locale":"",)"
            R"("login_openid":"","login_type":"","main_version":"","max_disk_size":0,"media_channel":"",)"
            R"("oem_type":0,"physical_cpu_core_number":0,"physical_memory":0,"qiv_install_time":0,)"
            R"("qiv_open_time":0,"region":"","system_version":"","vt_state":-2,"zorpa":""})");
}

TEST(EnvInfoJson, UnsignedFieldsStayUnsigned) {
  EnvInfo info;
  // The largest uint64_t must appear as is, not as the -1 a signed field would show.
  info.max_disk_size = 18446744073709551615ull;
  info.client_type = -7;
  const std::string text = json(info).dump();
  EXPECT_NE(text.find(R"("max_disk_size":18446744073709551615)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("client_type":-7)"), std::string::npos) << text;
}

TEST(FillEnvInfo, ConcurrentFirstCallsBuildTheDefaultOnce) {
  MultiInst::Instance().Init(u"Pelrin");
  // Tests before this one in the process built records of their own.
  const int builds_before = DefaultEnvInfoBuildsForTesting();
  std::vector<std::thread> threads;
  std::vector<EnvInfo> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // Eight threads race on the first call; exactly one build may happen among them.
    threads.emplace_back([&results, i] { results[i] = FillEnvInfo(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(DefaultEnvInfoBuildsForTesting(), builds_before + 1);
  // Whether a product process runs is read from the machine's process table
  // on each call, and a neighbouring test starts one; it is no part of the
  // default record built once.
  for (EnvInfo& r : results) r.is_open_market = 0;
  // With is_open_market cleared, every thread must see the same record.
  for (const EnvInfo& r : results) EXPECT_EQ(json(r), json(results[0]));
  (void)FillEnvInfo();
  // A further call reuses the record, so the count stays one above where it started.
  EXPECT_EQ(DefaultEnvInfoBuildsForTesting(), builds_before + 1);
}

TEST(FillEnvInfo, ChannelIsWrittenUnsigned) {
  MultiInst::Instance().Init(u"Pelrin");
  EXPECT_EQ(FillEnvInfo().media_channel, "719");
  // 4100100002 is above 2147483647, the signed 32-bit limit, so it must appear as unsigned decimal
  // text rather than a negative number.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"ChannelId", 4100100002ull));
  const EnvInfo info = FillEnvInfo();
  EXPECT_EQ(info.media_channel, "4100100002");
  EXPECT_NE(json(info).dump().find(R"("media_channel":"4100100002")"), std::string::npos);
}

TEST(FillEnvInfo, PerCallFieldsFollowTheRegistry) {
  MultiInst::Instance().Init(u"Pelrin");
  const EnvInfo before = FillEnvInfo();
  EXPECT_EQ(before.client_type, -1);
  EXPECT_EQ(before.is_auto_pre_download, 1);
  EXPECT_EQ(before.qiv_open_time, 0u);
  EXPECT_EQ(before.qiv_install_time, 0u);  // not installed
  EXPECT_EQ(before.oem_type, 0);
  EXPECT_EQ(before.guid, VireloClient::VireloDeviceId());
  EXPECT_EQ(before.zorpa, "");
  EXPECT_EQ(before.is_support_hyperv, 1);
  EXPECT_EQ(before.hyperv_fix_reboot_state, -2);
  // The region code holds no lowercase letters, whatever code it is.
  for (char c : before.region) EXPECT_FALSE(c >= 'a' && c <= 'z') << before.region;

  // Values go under both registry hives; the next call must show all four, so these fields are
  // read per call.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kProductKey, u"ClientType", 3));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, u"SOFTWARE\\Velmora\\Pelrin\\Settings\\PelrinSettings",
                            u"PreDownloadSwitch", 0));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, u"SOFTWARE\\Velmora\\Pelrin\\Pelrin", u"AppStoreLaunchTime",
                            1700000000));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"Version", u"5.1.2.3"));
  const EnvInfo after = FillEnvInfo();
  EXPECT_EQ(after.client_type, 3);
  EXPECT_EQ(after.is_auto_pre_download, 0);
  EXPECT_EQ(after.qiv_open_time, 1700000000u);
  EXPECT_EQ(after.main_version, "5.1.2.3");
}

TEST(FillEnvInfo, InstallTimeIsTheFolderCreationInstant) {
  // A zone with daylight saving: its shift must not reach the value.
  setenv("TZ", "Europe/Berlin", 1);
  // tzset makes the C library take up the new TZ before any time is converted.
  tzset();
  MultiInst& layout = MultiInst::Instance();
  layout.Init(u"Pelrin");
  ASSERT_EQ(FillEnvInfo().qiv_install_time, 0u);
  // before and after bracket the install-path calls, and the one-second slack on each side allows
  // for rounding to whole seconds.
  const auto before = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_TRUE(layout.SetInstallPath(u"C:\\Program Files\\Velmora\\Pelrin"));
  (void)layout.GetInstallPath(true);
  const auto after = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t created = FillEnvInfo().qiv_install_time;
  // Seconds since 1970 UTC, whatever the local zone: no daylight-saving hour.
  EXPECT_GE(created + 1, before);
  EXPECT_LE(created, after + 1);
}

TEST(FillEnvInfo, OpenMarketWhilePelrinExeRuns) {
  MultiInst::Instance().Init(u"Pelrin");
  test_support::TempDir dir("pelrin-exe");
  const fs::path program = dir.path() / "Pelrin.exe";
  // A copy of sleep under the product's executable name, so the process table shows that name.
  fs::copy_file("/bin/sleep", program);
  pid_t pid = 0;
  char arg0[] = "Pelrin.exe";
  char arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  bool seen = false;
  // Polls up to 3000 times with 10 ms pauses, about 30 seconds, until the child shows up in the
  // process table.
  for (int i = 0; i < 3000 && !seen; ++i) {  // until the child has run exec
    seen = FillEnvInfo().is_open_market == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Kills and reaps the child so no running copy or zombie is left for later tests.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(seen);
}

TEST(FillEnvInfo, HyperVOnMeansVirtualisationOn) {
  // Supplies the machine profile as JSON, here with Hyper-V on and not running as a guest.
  ScopedProfile profile(R"({"hyperv_state":1,"hyperv_guest":0})");
  MultiInst::Instance().Init(u"Pelrin");
  const EnvInfo info = FillEnvInfo();
  EXPECT_EQ(info.hyperv_state, 1);
  // Hyper-V on implies virtualisation on; with hyperv_guest 0, hyperv_env_state stays 0.
  EXPECT_EQ(info.vt_state, 1);
  EXPECT_EQ(info.hyperv_env_state, 0);
}

}  // namespace

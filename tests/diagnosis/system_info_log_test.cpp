#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/multi_inst.h"
#include "base/process_util.h"
#include "base/registry.h"
#include "common/pure_c++/feedback/diagnosis/system_info_log.h"
#include "diagnosis/diagnosis_fixture.h"
#include "global_config/shared_caches.h"
#include "platform/host_facts.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using diagnosis_test::PciHost;
using diagnosis_test::ReadText;
using diagnosis_test::WriteText;

constexpr char16_t kReleaseKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

WString HostWordSize() {
  switch (platform::GetNativeProcessorArchitectureCode()) {
    case platform::kProcessorArchitectureAmd64:
      return u" 64位";
    case platform::kProcessorArchitectureIntel:
      return u" 32位";
    default:
      return u"";
  }
}

// What a fresh environment with the default profile says: its release and
// no trailing blank.
TEST(SystemInfo, OsDisplayNameOfTheDefaultMachineHasItsRelease) {
  unsetenv("PELRIN_PLATFORM_PROFILE");
  EXPECT_EQ(diagnosis::GetOsDisplayName(), WString(u"Microsoft Windows 11") + HostWordSize() + u" 23H2");
}

TEST(SystemInfo, OsDisplayNameFromReleaseAndRegistry) {
  struct Case {
    const char* version;  // profile "windows_version"
    const char16_t* display_version;
    const char16_t* release_id;
    const char16_t* expected_word;
    const char16_t* expected_release;
  } cases[] = {
      {R"({"major":10,"minor":0,"build":22631})", u"23H2", u"2009", u"11", u"23H2"},
      {R"({"major":10,"minor":0,"build":19045})", u"", u"2009", u"10", u"2009"},
      {R"({"major":6,"minor":3,"build":9600})", u"", u"", u"8.1", u""},
      {R"({"major":6,"minor":1,"build":7601})", u"", u"", u"7", u""},
      {R"({"major":6,"minor":0,"build":6002})", u"", u"", u"", u""},
  };
  test_support::TempDir dir("profile");
  for (const auto& c : cases) {
    WriteText(dir.path() / "profile.json", std::string(R"({"windows_version":)") + c.version + "}");
    setenv("PELRIN_PLATFORM_PROFILE", (dir.path() / "profile.json").c_str(), 1);
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kReleaseKey, u"DisplayVersion", c.display_version));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kReleaseKey, u"ReleaseId", c.release_id));
    EXPECT_EQ(diagnosis::GetOsDisplayName(),
              WString(u"Microsoft Windows ") + c.expected_word + HostWordSize() + u" " + c.expected_release)
        << c.version;
  }
  unsetenv("PELRIN_PLATFORM_PROFILE");
}

TEST(SystemInfo, GpuListFromPciDisplayDevices) {
  PciHost host;
  host.AddDevice("0000:01:00.0", "0x030000", "10de", "2684", "nvidia", "550.54.14");
  host.AddDevice("0000:00:02.0", "0x030000", "8086", "46a6");
  host.AddDevice("0000:00:1f.6", "0x020000", "8086", "15fa", "e1000e");  // a network card
  host.WriteFile("usr/share/misc/pci.ids",
                 "# comment\n10de  NVIDIA Corporation\n\t2684  AD102 [GeForce RTX 4090]\n"
                 "\t\t10de 16f1  subsystem line\n8086  Intel Corporation\n");

  const auto gpus = diagnosis::GetGpuInfos();
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].vendor, 1);  // bus order: 00:02.0 first
  EXPECT_EQ(gpus[0].vendor_id, u"8086");
  EXPECT_EQ(gpus[0].device_id, u"46A6");
  EXPECT_EQ(gpus[0].description, u"PCI display adapter 8086:46A6");
  EXPECT_EQ(gpus[1].vendor, 3);
  EXPECT_EQ(gpus[1].device_id, u"2684");
  EXPECT_EQ(gpus[1].description, u"AD102 [GeForce RTX 4090]");
  EXPECT_EQ(gpus[1].driver_version, u"550.54.14");
  EXPECT_EQ(diagnosis::GetGpuListText(), u"PCI display adapter 8086:46A6()\nAD102 [GeForce RTX 4090]()");

  // Two adapters of one name are one name.
  host.AddDevice("0000:02:00.0", "0x030200", "8086", "46a6");
  EXPECT_EQ(diagnosis::DisplayAdapterNames(),
            (std::set<std::string>{"AD102 [GeForce RTX 4090]", "PCI display adapter 8086:46A6"}));
}

TEST(SystemInfo, LogListsEachAdapterNameOnce) {
  MultiInst::Instance().Init(u"Pelrin");
  PciHost host;
  host.AddDevice("0000:01:00.0", "0x030000", "1af4", "1050");
  host.AddDevice("0000:02:00.0", "0x030000", "1af4", "1050");
  host.AddDevice("0000:03:00.0", "0x030000", "10de", "2684");
  host.WriteFile("proc/meminfo", "MemTotal:  8388612 kB\nMemAvailable:  3145728 kB\n");
  test_support::TempDir dir("sysinfo");
  diagnosis::LogSystemInfo(dir.path());
  const std::string text = ReadText(dir.path() / "diagnosis.log");
  EXPECT_NE(text.find("\r\nGPU: \r\nPCI display adapter 10DE:2684\r\nPCI display adapter 1AF4:1050\r\nMainVersion: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\n显卡型号: PCI display adapter 1AF4:1050()\r\nPCI display adapter 1AF4:1050()\r\n"
                      "PCI display adapter 10DE:2684()\r\nOpenGL版本: "),
            std::string::npos)
      << text;
  // Available memory in whole GiB, the total with a started GiB counted whole.
  EXPECT_NE(text.find("\r\n内存: 3GB（可用）/ 9GB（总内存）\r\n"), std::string::npos) << text;
}

TEST(SystemInfo, VendorOfHardwareId) {
  struct Case {
    const char16_t* id;
    int vendor;
    const char16_t* vendor_id;
    const char16_t* device_id;
  } cases[] = {
      {u"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1", 3, u"10DE", u"2684"},
      {u"PCI\\VEN_1002&DEV_73BF", 2, u"1002", u"73BF"},
      {u"PCI\\VEN_8086&DEV_46a6", 1, u"8086", u"46a6"},
      {u"PCI\\VEN_5143&DEV_0636", 4, u"5143", u"0636"},
      {u"ACPI\\VEN_QCOM&DEV_043A", 4, u"", u"043A"},  // QCOM is no hex vendor id
      {u"PCI\\ven_10de&dev_2684", 0, u"", u""},        // the tests are exact-case
      {u"PCI\\VEN_1AF4&DEV_1050", 0, u"1AF4", u"1050"},
  };
  for (const auto& c : cases) {
    const auto gpu = diagnosis::GpuInfoFromHardwareId(c.id, u"x");
    EXPECT_EQ(gpu.vendor, c.vendor) << platform::ToUtf8(c.id);
    EXPECT_EQ(gpu.vendor_id, c.vendor_id) << platform::ToUtf8(c.id);
    EXPECT_EQ(gpu.device_id, c.device_id) << platform::ToUtf8(c.id);
  }
}

TEST(SystemInfo, PerformanceModeOnlyFromQword) {
  constexpr char16_t kKey[] = u"SOFTWARE\\Velmora\\Kivoral\\Settings\\Common";
  EXPECT_EQ(diagnosis::GetPerformanceModeText(), u"");  // no key
  struct Case {
    std::uint64_t value;
    const char16_t* text;
  } cases[] = {{0, u"高"}, {1, u"中"}, {2, u"低"}, {3, u"自定义"}, {4, u""}, {0x100000001ULL, u"中"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kKey, u"PerformanceMode", c.value));
    EXPECT_EQ(diagnosis::GetPerformanceModeText(), c.text) << c.value;
  }
  ASSERT_TRUE(RegWriteDword(kKey, u"PerformanceMode", 1));
  EXPECT_EQ(diagnosis::GetPerformanceModeText(), u"");
}

TEST(SystemInfo, SystemCpuLoad) {
  EXPECT_EQ(diagnosis::SystemCpuLoadPercent(0, 0), 0);  // no time passed: no load
  EXPECT_EQ(diagnosis::SystemCpuLoadPercent(50, 100), 50);
  EXPECT_EQ(diagnosis::SystemCpuLoadPercent(100, 100), 0);
  EXPECT_EQ(diagnosis::SystemCpuLoadPercent(0, 100), 100);
  EXPECT_EQ(diagnosis::SystemCpuLoadPercent(1, 3), 66);  // truncated
}

TEST(SystemInfo, LogShowsProductProcessesAndPrunesSamplers) {
  MultiInst::Instance().Init(u"Pelrin");
  test_support::TempDir dir("sysinfo");
  auto first = diagnosis_test::StartNamedSleeper(dir.path() / "bin", "Pelrin.exe");
  auto second = diagnosis_test::StartNamedSleeper(dir.path() / "bin", "Pelrin.exe");
  // The snapshot lists processes by id: of ours, the lower id comes first.
  const auto first_pid = static_cast<std::uint32_t>(std::min(first.pid(), second.pid()));
  const auto second_pid = static_cast<std::uint32_t>(std::max(first.pid(), second.pid()));
  {
    std::lock_guard lock(ProcessCpuSamplers.mutex);
    ProcessCpuSamplers.samplers[4'000'000] = std::make_unique<ProcessCpuUsage>(4'000'000);  // long gone
  }

  // Other tests of the machine may run programs of these names too: ours
  // are part of what the line shows, never all of it.
  std::uint64_t ours = 0;
  for (const auto pid : {first.pid(), second.pid()}) {
    ours += diagnosis::GetPrivateMemoryKb(platform::OpenProcess(static_cast<platform::ProcessId>(pid)));
  }
  EXPECT_GT(ours, 0u);

  // The log measures the first "Pelrin.exe" it finds, which may be another
  // test's that ends while it is measured: its share is then -1, and no
  // log could do better. Such a log is taken again. After a log only the
  // samplers of the processes it measured are left, so they tell whether
  // it measured ours, which ran all along and so must have been measured;
  // ours also came first when it was first both before and after the log.
  const std::regex product_line("\r\nPelrin\\.exe cpu:(-?\\d+) private memory:(\\d+)\r\n");
  const auto kept = [](std::uint32_t pid) {
    std::lock_guard lock(ProcessCpuSamplers.mutex);
    return ProcessCpuSamplers.samplers.contains(pid);
  };
  std::string text;
  std::smatch match;
  bool measured_ours = false;
  bool ours_first = false;
  ASSERT_TRUE(test_support::WaitFor([&] {
    const auto first_before = GetProcessIdByName(u"Pelrin.exe");
    diagnosis::LogSystemInfo(dir.path());
    ours_first = first_before == first_pid && GetProcessIdByName(u"Pelrin.exe") == first_pid;
    text = ReadText(dir.path() / "diagnosis.log");
    measured_ours = kept(first_pid) || kept(second_pid);
    const bool lived_through = std::regex_search(text, match, product_line) && match[1].str() != "-1";
    return measured_ours || lived_through;
  })) << text;

  ASSERT_FALSE(text.empty());
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(text[at - 1], '\r') << "line end at " << at;
  }
  EXPECT_EQ(text.rfind("CPU: ", 0), 0u);
  for (const char* part : {"\r\nwindows version: ", "\r\nGPU: \r\n", "\r\nMainVersion: ", "\r\nGUID: ",
                           "\r\nChannelId: ", "\r\nenv detect desc: \r\n", "\r\n操作系统: Microsoft Windows ",
                           "\r\n性能配置: \r\n", "\r\nDrellHeadless.exe cpu:-1 private memory:0\r\n",
                           "\r\nPelrinEmulator.exe cpu:-1 private memory:0\r\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  ASSERT_TRUE(std::regex_search(text, match, product_line)) << text;
  EXPECT_NE(match[1].str(), "-1") << text;
  // A file page that only one process maps counts as its private memory;
  // once another maps it (the log reads the program's file too) it counts
  // as shared. So the two figures, taken at different moments, agree only
  // up to the program's file-backed pages.
  constexpr std::uint64_t kFileBackedSlackKbPerProcess = 64;
  EXPECT_GE(std::stoull(match[2].str()) + 2 * kFileBackedSlackKbPerProcess, ours);
  EXPECT_NE(text.find("\r\nsystem cpu usage:"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

  // Only the first process of the name is measured, and its sampler stays
  // for the next log; the one of the process long gone is dropped.
  if (measured_ours || ours_first) {
    EXPECT_TRUE(kept(first_pid));
  }
  EXPECT_FALSE(kept(second_pid));
  EXPECT_FALSE(kept(4'000'000));
}

TEST(SystemInfo, HelperProcessesOnlyOfTheProduct) {
  MultiInst::Instance().Init(u"Pelrin");
  test_support::TempDir dir("sysinfo");
  auto ours = diagnosis_test::StartNamedSleeper(dir.path() / "Pelrin" / "bin", "ZelkoAppHost.exe");
  auto foreign = diagnosis_test::StartNamedSleeper(dir.path() / "Other" / "bin", "ZelkoAppEx.exe");
  diagnosis::LogSystemInfo(dir.path());
  const std::string text = ReadText(dir.path() / "diagnosis.log");
  EXPECT_NE(text.find("\r\nZelkoAppHost.exe cpu:"), std::string::npos) << text;
  EXPECT_EQ(text.find("ZelkoAppEx.exe"), std::string::npos) << text;
}

}  // namespace

/*
 * Tests the machine probes against a HostFixture, whose files under sys/ and proc/ play the host's
 * sysfs, procfs and DMI data. Windows-only answers come from a JSON platform profile named by
 * PELRIN_PLATFORM_PROFILE, or from a drivers folder under EnvRoot. Drive letters map to host
 * directories through DriveHostRoot, which the probe-file tests write into directly. Several
 * probes reread their sources on each call, which lets one test change a file and ask again.
 */
#include "sysinfo/machine_probes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/env_root.h"
#include "platform/paths.h"
#include "support/host_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sysinfo_test::HostFixture;

// When memory block files exist, installed memory is the block size times the number of online
// blocks. That is 16,000,000 KiB here, divided by 1,048,576 and truncated: 15.26 gives 15.
// MemTotal, which would round up to 16, is not used.
TEST(PhysicalMemory, InstalledMemoryDropsTheRemainder) {
  HostFixture host;
  // 16 blocks of 1,000,000 KiB: 16,000,000 KiB installed.
  host.WriteHostFile("sys/devices/system/memory/block_size_bytes", "3d090000\n");
  for (int i = 0; i < 16; ++i) host.WriteHostFile("sys/devices/system/memory/memory" + std::to_string(i) + "/online", "1\n");
  host.WriteHostFile("proc/meminfo", "MemTotal:       16252928 kB\nMemFree:         1000 kB\n");
  EXPECT_EQ(sysinfo::GetPhysicalMemoryGB(), 15u);
}

// One fixture serves every row. Each call rereads meminfo, so a row only has to overwrite that one
// file.
TEST(PhysicalMemory, TotalMemoryIsRoundedUpWhenInstalledIsUnknown) {
  HostFixture host;
  struct Case {
    const char* meminfo;
    uint64_t gib;
  } cases[] = {
      {"MemTotal:       16252928 kB\n", 16},  // 15.5 GiB
      {"MemTotal:       16777216 kB\n", 16},  // exactly 16 GiB
      {"MemTotal:       16777217 kB\n", 17},
      {"MemFree:        16777217 kB\n", 0},   // no total at all
  };
  for (const auto& c : cases) {
    host.WriteHostFile("proc/meminfo", c.meminfo);
    EXPECT_EQ(sysinfo::GetPhysicalMemoryGB(), c.gib) << c.meminfo;
  }
}

// Threads that share a sibling list count as one core, so eight logical CPUs with four distinct
// lists give 4. The cpufreq folder is not named cpuN and is skipped.
TEST(PhysicalCores, HyperThreadsOfOneCoreCountOnce) {
  HostFixture host;
  // Four cores with two threads each (cpuN and cpuN+4 are siblings), and a
  // folder that is not a CPU.
  for (int cpu = 0; cpu < 8; ++cpu) {
    const int core = cpu % 4;
    host.WriteHostFile("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list",
                       std::to_string(core) + "," + std::to_string(core + 4) + "\n");
  }
  host.WriteHostFile("sys/devices/system/cpu/cpufreq/boost", "1\n");
  EXPECT_EQ(sysinfo::GetPhysicalCoreCount(), 4u);
}

// Without sibling lists, distinct (package, core) pairs are counted. The cores are (0,0), (0,1),
// (1,0) and (1,1), so the answer is 4 although only two core ids exist.
TEST(PhysicalCores, PackageAndCoreIdsWithoutSiblingLists) {
  HostFixture host;
  // Two packages whose core ids repeat; one thread per core.
  for (int cpu = 0; cpu < 4; ++cpu) {
    const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    host.WriteHostFile(dir + "physical_package_id", std::to_string(cpu / 2) + "\n");
    host.WriteHostFile(dir + "core_id", std::to_string(cpu % 2) + "\n");
  }
  EXPECT_EQ(sysinfo::GetPhysicalCoreCount(), 4u);
}

// An empty fixture has no cpu folders at all, and that reports 0 rather than failing.
TEST(PhysicalCores, NoTopologyGivesZero) {
  HostFixture host;
  EXPECT_EQ(sysinfo::GetPhysicalCoreCount(), 0u);
}

// The word "Manufacturer" and all spaces are dropped from the vendor, and the board name is
// appended after a hyphen exactly as written, spaces included.
TEST(Baseboard, ManufacturerIsCleanedAndProductAppended) {
  HostFixture host;
  host.WriteHostFile("sys/class/dmi/id/board_vendor", "System Manufacturer Co \n");
  host.WriteHostFile("sys/class/dmi/id/board_name", "PRIME B450M-A\n");
  EXPECT_EQ(sysinfo::GetBaseboardId(), "SystemCo-PRIME B450M-A");
}

// With neither DMI file present, both parts are empty, so only the joining hyphen is left.
TEST(Baseboard, NothingKnownGivesAHyphen) {
  HostFixture host;
  EXPECT_EQ(sysinfo::GetBaseboardId(), "-");
}

// WMI queries are answered from the same DMI files. Keywords, class names and property names match
// regardless of case. Selecting "*" gives a missing property as VT_NULL with success. A property
// left out of the select list, an unknown class and a statement other than SELECT all fail.
TEST(WmiQuery, FirstObjectsPropertyOrFailure) {
  HostFixture host;
  host.WriteHostFile("sys/class/dmi/id/board_vendor", "Maker\n");
  platform::Variant v;
  ASSERT_TRUE(sysinfo::QueryWmiValue(u"SELECT Manufacturer FROM Win32_BaseBoard", u"manufacturer", v));
  EXPECT_EQ(v.vt, platform::VT_BSTR);
  EXPECT_EQ(v.bstr, u"Maker");
  ASSERT_TRUE(sysinfo::QueryWmiValue(u"select * from win32_baseboard", u"Product", v));
  EXPECT_EQ(v.vt, platform::VT_NULL);
  EXPECT_FALSE(sysinfo::QueryWmiValue(u"SELECT Manufacturer FROM Win32_BaseBoard", u"Product", v));
  EXPECT_FALSE(sysinfo::QueryWmiValue(u"SELECT Name FROM Win32_NoSuchClass", u"Name", v));
  EXPECT_FALSE(sysinfo::QueryWmiValue(u"DROP Win32_BaseBoard", u"Name", v));
}

// The return value is the number of characters written, without the terminator. %s takes a
// WString, %ls takes a UTF-16 pointer, and %% gives one percent sign.
TEST(FormatPathBuffer, FormatsAndRefusesWhatDoesNotFit) {
  WChar buf[sysinfo::kMaxPath];
  EXPECT_EQ(sysinfo::FormatPathBuffer(buf, u"\\\\?\\%c:", u'D'), 6);
  EXPECT_EQ(WString(buf), u"\\\\?\\D:");
  EXPECT_EQ(sysinfo::FormatPathBuffer(buf, u"\\\\.\\PhysicalDrive%d", 12), 19);
  EXPECT_EQ(WString(buf), u"\\\\.\\PhysicalDrive12");
  EXPECT_EQ(sysinfo::FormatPathBuffer(buf, u"%s\\%ls 100%%", WString(u"C:"), u"x"), 9);
  EXPECT_EQ(WString(buf), u"C:\\x 100%");

  // 259 characters is the longest text the buffer takes. One more character, a type that does not
  // match %s, or a missing argument each give -1.
  const WString longest(259, u'a');
  EXPECT_EQ(sysinfo::FormatPathBuffer(buf, u"%s", longest), 259);
  EXPECT_EQ(sysinfo::FormatPathBuffer(buf, u"%sb", longest), -1);
  EXPECT_EQ(sysinfo::FormatPathBuffer(buf, u"%s", 5), -1);  // wrong argument
  EXPECT_EQ(sysinfo::FormatPathBuffer(buf, u"%d %d", 5), -1);  // missing argument
}

// A writable drive leaves no probe file behind. A letter with no host root reports false.
TEST(DriveWritable, WritesAndRemovesItsProbeFile) {
  EXPECT_TRUE(sysinfo::IsDriveWritable(u'C'));
  auto root = platform::DriveHostRoot(u'C');
  ASSERT_TRUE(root);
  EXPECT_FALSE(fs::exists(*root / "kivoral_temp.txt"));
  EXPECT_FALSE(sysinfo::IsDriveWritable(u'Q'));  // no such drive
}

// A stale file of the probe's name is overwritten, not treated as a failure, and it is gone
// afterwards.
TEST(DriveWritable, AFileInTheWayOfTheProbeIsReplacedAndRemoved) {
  auto root = platform::DriveHostRoot(u'C');
  ASSERT_TRUE(root);
  test_support::WriteFile(*root / "kivoral_temp.txt", "old");
  EXPECT_TRUE(sysinfo::IsDriveWritable(u'C'));
  EXPECT_FALSE(fs::exists(*root / "kivoral_temp.txt"));
}

TEST(DriveWritable, ReadOnlyRootIsNotWritableAndGetsNoFile) {
  // The superuser ignores permission bits, so the read-only case cannot be produced for it.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  auto root = platform::DriveHostRoot(u'C');
  ASSERT_TRUE(root);
  // The permission change is applied to the canonical directory, and write access is restored
  // before the existence check so later tests can use the drive again.
  const fs::path dir = fs::canonical(*root);
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_FALSE(sysinfo::IsDriveWritable(u'C'));
  fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_FALSE(fs::exists(dir / "kivoral_temp.txt"));
}

// Writes the platform profile and names it for this process.
void UseProfile(const std::string& json) {
  // TMPDIR must be set, because a null getenv result here cannot build a path. Every call rewrites
  // the same file, and the variable stays set after the test ends.
  const fs::path p = fs::path(std::getenv("TMPDIR")) / "profile.json";
  test_support::WriteFile(p, json);
  setenv("PELRIN_PLATFORM_PROFILE", p.c_str(), 1);
}

TEST(WindowsRelease, VersionTextFromTheProfile) {
  // Before this test names a profile, the default release text is returned. Each later call
  // rereads the profile.
  EXPECT_EQ(sysinfo::GetOsVersionText(), "10.0.22631");
  UseProfile(R"({"windows_version": {"major": 6, "minor": 1, "build": 7601}})");
  EXPECT_EQ(sysinfo::GetOsVersionText(), "6.1.7601");
  // The build's flag bits are not part of the text.
  UseProfile(R"({"windows_version": {"major": 10, "minor": 0, "build": 19045}})");
  EXPECT_EQ(sysinfo::GetOsVersionText(), "10.0.19045");
}

// The guest test runs once per process for its Hyper-V answer, so each of
// these cases is a test of its own.
TEST(HyperVGuest, NotUnderHyperV) {
  // A hyperv_state of 0 means no Hyper-V, and then the guest check also answers 0.
  UseProfile(R"({"hyperv_state": 0})");
  EXPECT_EQ(sysinfo::GetHyperVState(), 0);
  EXPECT_EQ(sysinfo::IsHyperVGuest(), 0);
}

// Builds up to 17763 never count as guests, whatever drivers exist. The next test uses 17764, the
// first build that is checked.
TEST(HyperVGuest, OldReleaseIsNeverAGuest) {
  UseProfile(R"({"hyperv_state": 1, "windows_version": {"major": 10, "minor": 0, "build": 17763}})");
  EXPECT_EQ(sysinfo::IsHyperVGuest(), 0);
}

TEST(HyperVGuest, MissingHostDriverMakesAGuest) {
  UseProfile(R"({"hyperv_state": 1, "windows_version": {"major": 10, "minor": 0, "build": 17764}})");
  const char* drivers[] = {"storvsp.sys", "vdrvroot.sys", "vhdparser.sys", "vhdmp.sys", "VmsProxy.sys",
                           "vmswitch.sys", "vpcivsp.sys", "Vid.sys", "vmbusr.sys"};
  // The nine host-side driver files all present mark a Hyper-V host. Removing any one of them,
  // here vmbusr.sys, makes the machine a guest.
  const fs::path dir = platform::EnvRoot() / "drive_c/Windows/System32/drivers";
  fs::create_directories(dir);
  for (const char* d : drivers) test_support::WriteFile(dir / d, "");
  EXPECT_EQ(sysinfo::IsHyperVGuest(), 0);  // a Hyper-V host
  fs::remove(dir / "vmbusr.sys");
  EXPECT_EQ(sysinfo::IsHyperVGuest(), 1);
}

// An explicit hyperv_guest value in the profile is taken as the answer, without looking at drivers
// or the build.
TEST(HyperVGuest, ProfileCanStateTheGuestOutright) {
  UseProfile(R"({"hyperv_state": 1, "hyperv_guest": 0})");
  EXPECT_EQ(sysinfo::IsHyperVGuest(), 0);
}

// SystemInfo collects its fields on construction. Its OS version matches the default release text
// shown above.
TEST(SystemInfo, GathersTheHostsAnswers) {
  const sysinfo::SystemInfo info;
  EXPECT_GT(info.hardware_threads, 0);
  EXPECT_FALSE(info.architecture.empty());
  EXPECT_EQ(info.architecture, info.architecture_machine);
  EXPECT_EQ(info.os_version, "10.0.22631");
#if defined(__x86_64__)
  EXPECT_EQ(info.architecture, "x64");
  EXPECT_NE(info.cpu_vendor, "Unknown");
#endif
}

}  // namespace

namespace {

// The probe path is a symbolic link to a file outside the drive. The probe reports false, and the
// link's target keeps its contents.
TEST(DriveWritable, ALinkInPlaceOfTheProbeFileIsNotFollowed) {
  auto root = platform::DriveHostRoot(u'C');
  ASSERT_TRUE(root);
  test_support::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim.txt";
  test_support::WriteFile(victim, "keep me");
  fs::create_symlink(victim, *root / "kivoral_temp.txt");
  EXPECT_FALSE(sysinfo::IsDriveWritable(u'C'));
  EXPECT_EQ(test_support::ReadFile(victim), "keep me");
}

}  // namespace

namespace {

// SystemRoot chooses which Windows folder is searched for the host drivers. It is unset again so
// that later tests see the default C:\Windows.
TEST(HyperVGuest, SystemRootNamesTheWindowsFolder) {
  UseProfile(R"({"hyperv_state": 1})");
  const char* drivers[] = {"storvsp.sys", "vdrvroot.sys", "vhdparser.sys", "vhdmp.sys", "VmsProxy.sys",
                           "vmswitch.sys", "vpcivsp.sys", "Vid.sys", "vmbusr.sys"};
  const fs::path dir = platform::EnvRoot() / "drive_c/WinNT/System32/drivers";
  fs::create_directories(dir);
  for (const char* d : drivers) test_support::WriteFile(dir / d, "");
  setenv("SystemRoot", "C:\\WinNT", 1);
  EXPECT_EQ(sysinfo::IsHyperVGuest(), 0);
  unsetenv("SystemRoot");
  EXPECT_EQ(sysinfo::IsHyperVGuest(), 1);  // C:\Windows has none of them
}

}  // namespace

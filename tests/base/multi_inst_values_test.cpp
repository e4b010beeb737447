/*
 * Tests the versions and registry-backed settings that MultiInst reads and writes. The main
 * version is looked up machine-wide first and then per user. It also covers component versions and
 * installed checks, the box version read once from its VERSION file, and the channel, client type,
 * experiment id, debug switches, environment texts and launch time. The numeric values tested
 * count only as QWORDs and otherwise fall back to fixed defaults. Writers that touch both hives
 * report failure unless the machine hive was written; the tests force that case by creating a
 * directory where the machine hive's hklm.db file goes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "layout_fixture.h"
#include "platform/env_root.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace layout_test;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

TEST(MainVersion, NoVersionAnywhere) {
  MultiInst& m = Layout();
  EXPECT_EQ(m.GetMainVersion(), u"1.0.0.0");
  for (ComponentType kind : {0, 1, 3, 4, 13, 14, 16, 17, 100, 201}) {
    EXPECT_EQ(m.GetRegistryVersion(kind), u"1.0.0.0") << kind;
  }
  for (ComponentType kind = 0; kind <= 17; ++kind) EXPECT_FALSE(m.IsComponentInstalled(kind)) << kind;
  for (ComponentType kind : {100, 200, 201}) EXPECT_FALSE(m.IsComponentInstalled(kind)) << kind;
}

TEST(MainVersion, HklmFirstThenHkcu) {
  MultiInst& m = Layout();
  // A per-user version is used while the machine-wide one is absent; once the machine-wide one is
  // set it wins.
  SetString(HKEY_CURRENT_USER, kBaseKey, u"Version", u"2.0.0.1");
  EXPECT_EQ(m.GetMainVersion(), u"2.0.0.1");
  SetString(HKEY_LOCAL_MACHINE, kBaseKey, u"Version", u"3.0.0.0");
  EXPECT_EQ(m.GetMainVersion(), u"3.0.0.0");
  // An empty machine-wide text is no version either.
  SetString(HKEY_LOCAL_MACHINE, kBaseKey, u"Version", u"");
  EXPECT_EQ(m.GetMainVersion(), u"2.0.0.1");
  EXPECT_EQ(m.GetRegistryVersion(0), u"2.0.0.1");
  SetString(HKEY_CURRENT_USER, kBaseKey, u"Version", u"");
  EXPECT_EQ(m.GetMainVersion(), u"1.0.0.0");
  EXPECT_EQ(m.GetRegistryVersion(0), u"");
}

TEST(SetMainVersion, RefusesNoVersionAndWritesBothHives) {
  MultiInst& m = Layout();
  EXPECT_FALSE(m.SetMainVersion(u""));
  EXPECT_FALSE(m.SetMainVersion(u"1.0.0.0"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kBaseKey, u"Version", u"absent"), u"absent");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kBaseKey, u"Version", u"absent"), u"absent");
  // A real version goes to both hives and is read back at once.
  EXPECT_TRUE(m.SetMainVersion(u"3.1.0.5"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kBaseKey, u"Version", u""), u"3.1.0.5");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kBaseKey, u"Version", u""), u"3.1.0.5");
  EXPECT_EQ(m.GetMainVersion(), u"3.1.0.5");
}

TEST(SetMainVersion, FailsWhenOnlyThePerUserCopyWasWritten) {
  // The machine hive cannot be opened; the per-user one works.
  const fs::path registry = platform::EnvSubdir("registry");
  fs::create_directories(registry / "hklm.db");
  MultiInst& m = Layout();
  // The per-user copy is still written and read back, yet the call reports failure because the
  // machine-wide write did not succeed.
  EXPECT_FALSE(m.SetMainVersion(u"3.1.0.5"));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kBaseKey, u"Version", u""), u"3.1.0.5");
  EXPECT_EQ(m.GetMainVersion(), u"3.1.0.5");
}

TEST(BoxVersion, ReadOnceFromTheVersionFile) {
  MultiInst& m = Layout();
  const fs::path box = Host(m.GetComponentDir(2, true));
  ASSERT_FALSE(box.empty());
  // The first read in this layout gives 5.10.1399.1196, and the value is kept, so rewriting the
  // file afterwards changes nothing.
  EXPECT_EQ(m.GetComponentVersion(2), u"5.10.1399.1196");
  test_support::WriteFile(box / "VERSION", "5.12.0.1\r\n");
  EXPECT_EQ(m.GetComponentVersion(2), u"5.10.1399.1196");
}

TEST(BoxVersion, FirstConcurrentReadersAgree) {
  MultiInst& m = Layout();
  // The file is written before any read. Eight threads then make the first read together, and each
  // must get the file's version with its line end stripped, so none may see the value before the
  // one-time read has filled it in.
  test_support::WriteFile(Host(m.GetComponentDir(2, true)) / "VERSION", "5.12.0.1\n");
  std::vector<WString> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&m, &s] { s = m.GetComponentVersion(2); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, u"5.12.0.1");
}

TEST(ComponentInstalled, NeedsVersionAndFiles) {
  MultiInst& m = Layout();
  SetString(HKEY_LOCAL_MACHINE, WString(kBaseKey) + u"\\Pelrin", u"Version", u"2.0.0.1");
  // A version alone is not enough for kind 1: its executable must also be in the versioned folder,
  // which GetComponentPath(1, true) creates.
  EXPECT_FALSE(m.IsComponentInstalled(1));
  test_support::WriteFile(Host(m.GetComponentPath(1, true)) / "Pelrin.exe", "x");
  EXPECT_TRUE(m.IsComponentInstalled(1));
  // Kind 100 counts as installed along with kind 1.
  EXPECT_TRUE(m.IsComponentInstalled(100));

  // The box: its files in the versioned product folder.
  const fs::path box = Host(m.GetComponentDir(2, true));
  for (const char* f : {"DrellSVC.exe", "DrellHeadless.exe", "DrellC.dll"}) test_support::WriteFile(box / f, "x");
  EXPECT_TRUE(m.IsComponentInstalled(2));

  // The image: a registered version, and system.vhd in the unversioned folder.
  SetString(HKEY_CURRENT_USER, WString(kBaseKey) + u"\\Image", u"Version", u"7.0");
  // The image's version may come from the per-user key, yet the check fails until system.vhd
  // exists.
  EXPECT_FALSE(m.IsComponentInstalled(3));
  test_support::WriteFile(Host(m.GetComponentDir(3, true)) / "system.vhd", "x");
  EXPECT_TRUE(m.IsComponentInstalled(3));

  // A kind without files counts as installed once it has a version.
  SetString(HKEY_LOCAL_MACHINE, WString(kBaseKey) + u"\\AiBemmo", u"Version", u"1.1");
  EXPECT_TRUE(m.IsComponentInstalled(201));
}

TEST(RegistryValues, ChannelAndClientType) {
  MultiInst& m = Layout();
  EXPECT_EQ(m.GetChannelId(), 719);
  // ChannelId defaults to 719. A QWORD is cut to its low 32 bits, so 0x1'0000'0005 gives 5, and a
  // DWORD is ignored.
  SetQword(HKEY_LOCAL_MACHINE, kBaseKey, u"ChannelId", 0x1'0000'0005ull);
  EXPECT_EQ(m.GetChannelId(), 5);
  SetDword(HKEY_LOCAL_MACHINE, kBaseKey, u"ChannelId", 9);
  EXPECT_EQ(m.GetChannelId(), 719);

  // ClientType defaults to -1. A per-user 4294967295, which is -1 in 32 bits, gives way to the
  // machine-wide 3, while a per-user 4 wins.
  EXPECT_EQ(m.GetClientType(), -1);
  SetQword(HKEY_LOCAL_MACHINE, kBaseKey, u"ClientType", 3);
  SetQword(HKEY_CURRENT_USER, kBaseKey, u"ClientType", 4294967295ull);
  EXPECT_EQ(m.GetClientType(), 3);
  SetQword(HKEY_CURRENT_USER, kBaseKey, u"ClientType", 4);
  EXPECT_EQ(m.GetClientType(), 4);

  // SetClientType(-1) stores all 64 bits set in both hives.
  EXPECT_TRUE(m.SetClientType(-1));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kBaseKey, u"ClientType", 0), ~std::uint64_t{0});
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kBaseKey, u"ClientType", 0), ~std::uint64_t{0});
  EXPECT_TRUE(m.SetClientType(12));
  EXPECT_EQ(m.GetClientType(), 12);

  // The experiment id is passed as UTF-8 and stored machine-wide as UTF-16 text.
  EXPECT_TRUE(m.SetExperimentId("exp-\xE4\xB8\xAD"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kBaseKey, u"ExperimentId", u""), u"exp-\u4e2d");
}

TEST(RegistryValues, SetClientTypeLeavesHkcuAloneWhenHklmFails) {
  fs::create_directories(platform::EnvSubdir("registry") / "hklm.db");
  MultiInst& m = Layout();
  // When the machine hive cannot be written, SetClientType fails and writes nothing per user, so
  // the probe's 77 default comes back; SetExperimentId fails as well.
  EXPECT_FALSE(m.SetClientType(5));
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kBaseKey, u"ClientType", 77), 77u);
  EXPECT_FALSE(m.SetExperimentId("x"));
}

TEST(RegistryValues, DebugSwitches) {
  MultiInst& m = Layout();
  // api_debug_mode is on when either hive holds 1: a per-user 2 does not turn it on, and a
  // machine-wide 0 does not override a per-user 1.
  EXPECT_FALSE(m.IsApiDebugMode());
  EXPECT_FALSE(m.IsVireloDebugEnabled());
  SetQword(HKEY_CURRENT_USER, kBaseKey, u"api_debug_mode", 2);
  SetQword(HKEY_LOCAL_MACHINE, kBaseKey, u"api_debug_mode", 1);
  EXPECT_TRUE(m.IsApiDebugMode());
  SetQword(HKEY_LOCAL_MACHINE, kBaseKey, u"api_debug_mode", 0);
  EXPECT_FALSE(m.IsApiDebugMode());
  SetQword(HKEY_CURRENT_USER, kBaseKey, u"api_debug_mode", 1);
  EXPECT_TRUE(m.IsApiDebugMode());
  // DEV_enable_virelo_debug counts only as a machine-wide QWORD; a DWORD of 1 leaves it off.
  SetDword(HKEY_LOCAL_MACHINE, kBaseKey, u"DEV_enable_virelo_debug", 1);
  EXPECT_FALSE(m.IsVireloDebugEnabled());
  SetQword(HKEY_LOCAL_MACHINE, kBaseKey, u"DEV_enable_virelo_debug", 1);
  EXPECT_TRUE(m.IsVireloDebugEnabled());
}

TEST(RegistryValues, EnvironmentTexts) {
  MultiInst& m = Layout();
  const WString env = WString(kBaseKey) + u"\\Env";
  // DEFAULT_VALUE counts as unset, the machine-wide text beats the per-user one and results come
  // back as UTF-8. Indexes 0 and 5 give an empty text.
  SetString(HKEY_LOCAL_MACHINE, env, u"VWiDioa", u"DEFAULT_VALUE");
  EXPECT_EQ(m.GetEnvFlag(1), "");
  SetString(HKEY_CURRENT_USER, env, u"VWiDioa", u"user");
  EXPECT_EQ(m.GetEnvFlag(1), "user");
  SetString(HKEY_LOCAL_MACHINE, env, u"VWiDioa", u"machine");
  EXPECT_EQ(m.GetEnvFlag(1), "machine");
  SetString(HKEY_LOCAL_MACHINE, env, u"VOPoDioa", u"");
  SetString(HKEY_CURRENT_USER, env, u"VOPoDioa", u"DEFAULT_VALUE");
  // An empty machine-wide text with a per-user DEFAULT_VALUE still gives an empty result.
  EXPECT_EQ(m.GetEnvFlag(4), "");
  SetString(HKEY_CURRENT_USER, env, u"VMoDioa", u"\u4e2d");
  EXPECT_EQ(m.GetEnvFlag(3), "\xE4\xB8\xAD");
  EXPECT_EQ(m.GetEnvFlag(0), "");
  EXPECT_EQ(m.GetEnvFlag(5), "");
}

TEST(RegistryValues, AppStoreLaunchTime) {
  MultiInst& m = Layout();
  const WString key = WString(kBaseKey) + u"\\Pelrin";
  // Launch time is read only as a per-user QWORD, so the per-user DWORD and the machine-wide QWORD
  // are both ignored.
  EXPECT_EQ(m.GetAppStoreLaunchTime(), 0u);
  SetDword(HKEY_CURRENT_USER, key, u"AppStoreLaunchTime", 12345);
  EXPECT_EQ(m.GetAppStoreLaunchTime(), 0u);
  SetQword(HKEY_LOCAL_MACHINE, key, u"AppStoreLaunchTime", 1);
  EXPECT_EQ(m.GetAppStoreLaunchTime(), 0u);
  SetQword(HKEY_CURRENT_USER, key, u"AppStoreLaunchTime", 1'700'000'000'123ull);
  EXPECT_EQ(m.GetAppStoreLaunchTime(), 1'700'000'000'123ull);
}

/*
 * Exercises the MultiInst layout. It covers how each component kind maps to a registry key, a
 * folder name and a file list, and how the first Init and a registered InstallPath fix the install
 * root. It shows how a nonzero Zorada QWORD adds a 32-character suffix, computed from the
 * executable's folder, to the base key and the app-data folder. It also checks which component,
 * app-data, temp and data folders are built, and which are created. The Zorada and install-path
 * cases write their registry values before calling Layout(), while the version cases change values
 * between calls and expect the next call to see them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/exe_path.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "layout_fixture.h"
#include "platform/env_root.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;
using namespace layout_test;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

namespace {

// Folder of the running executable, cut at its last backslash; the expected Zorada suffix is
// computed from this string.
WString ExeFolder() {
  const WString exe = GetExePath();
  return exe.substr(0, exe.find_last_of(u'\\'));
}

// Roaming app-data root under the user profile, the base every expected app-data path is built on.
WString Roaming() { return platform::GetUserProfilePath() + u"\\AppData\\Roaming"; }

}  // namespace

TEST(MultiInstKeys, FollowTheKindTable) {
  MultiInst& m = Layout();
  EXPECT_EQ(m.GetKeyPath(0), kBaseKey);
  EXPECT_EQ(m.GetKeyPath(1), WString(kBaseKey) + u"\\Pelrin");
  // Kind 100 shares kind 1's key, while 9, 18 and -1 get the base key with a trailing backslash.
  EXPECT_EQ(m.GetKeyPath(100), WString(kBaseKey) + u"\\Pelrin");
  // Kind 2 lies outside the base key, which is why the Zorada test expects it unchanged.
  EXPECT_EQ(m.GetKeyPath(2), u"SOFTWARE\\KivoralBox");
  EXPECT_EQ(m.GetKeyPath(7), WString(kBaseKey) + u"\\HybridCloudRuntime");
  EXPECT_EQ(m.GetKeyPath(9), WString(kBaseKey) + u"\\");
  EXPECT_EQ(m.GetKeyPath(18), WString(kBaseKey) + u"\\");
  EXPECT_EQ(m.GetKeyPath(-1), WString(kBaseKey) + u"\\");
  EXPECT_EQ(m.GetKeyPath(200), WString(kBaseKey) + u"\\RizurEve");
  EXPECT_EQ(m.GetKeyPath(201), WString(kBaseKey) + u"\\AiBemmo");
  EXPECT_EQ(m.GetEnvKeyPath(), WString(kBaseKey) + u"\\Env");
  EXPECT_EQ(m.GetSettingsKeyPath(), WString(kBaseKey) + u"\\Settings\\PelrinSettings");
  EXPECT_EQ(MultiInst::DirName(7), u"ZOVEdozad");
  EXPECT_EQ(MultiInst::DirName(5), u"OLMGamer");
  // Kind 200 has a key of its own but no folder name; kind 100 maps to the Application folder that
  // versioned product paths sit in.
  EXPECT_EQ(MultiInst::DirName(200), u"");
  EXPECT_EQ(MultiInst::DirName(100), u"Application");
  EXPECT_EQ(ComponentFiles(4), std::vector<WString>{u"host\\rovix_host_export_x64.dll"});
  EXPECT_TRUE(ComponentFiles(201).empty());
}

TEST(MultiInstInit, OnlyTheFirstCallCounts) {
  MultiInst& m = MultiInst::Instance();
  // Instance() before any Init gives empty key and install paths; only the first Init counts, so
  // the later "Other" changes nothing.
  EXPECT_EQ(m.GetKeyPath(0), u"");
  EXPECT_EQ(m.GetInstallPath(false), u"");
  m.Init(u"Pelrin");
  m.Init(u"Other");
  EXPECT_EQ(m.GetKeyPath(0), kBaseKey);
  // With no InstallPath registered the default root is used, without a trailing backslash.
  EXPECT_EQ(m.GetInstallPath(false), u"C:\\Program Files\\Velmora\\Pelrin");
  EXPECT_EQ(m.GetAppDataDir(AppDataFolder::kItself, false), Roaming() + u"\\Velmora\\Pelrin\\");
}

TEST(MultiInstInit, TakesTheRegisteredInstallPathNormalised) {
  SetString(HKEY_LOCAL_MACHINE, kBaseKey, u"InstallPath", u"C:/Games//Pelrin/./x/..");
  EXPECT_EQ(Layout().GetInstallPath(false), u"C:\\Games\\Pelrin\\");
}

// Zorada off in each of its forms: no suffix anywhere.
TEST(MultiInstZorada, ZeroMeansOff) {
  SetQword(HKEY_LOCAL_MACHINE, kBaseKey, u"Zorada", 0);
  EXPECT_EQ(Layout().GetKeyPath(0), kBaseKey);
}

TEST(MultiInstZorada, ADwordMeansOff) {
  // Only a QWORD switches Zorada on: a DWORD of 1 leaves both the key and the app-data folder
  // unsuffixed.
  SetDword(HKEY_LOCAL_MACHINE, kBaseKey, u"Zorada", 1);
  EXPECT_EQ(Layout().GetKeyPath(0), kBaseKey);
  EXPECT_EQ(Layout().GetAppDataDir(AppDataFolder::kItself, false), Roaming() + u"\\Velmora\\Pelrin\\");
}

TEST(MultiInstZorada, AnyNonZeroQwordSuffixesKeyAndAppData) {
  SetQword(HKEY_LOCAL_MACHINE, kBaseKey, u"Zorada", 7);
  // The expected suffix is computed the same way from the executable's folder, and must be 32
  // characters long.
  const WString suffix = ComputeZoradaSuffix(ExeFolder());
  ASSERT_EQ(suffix.size(), 32u);
  MultiInst& m = Layout();
  EXPECT_EQ(m.GetKeyPath(0), WString(kBaseKey) + u"_" + suffix);
  EXPECT_EQ(m.GetKeyPath(1), WString(kBaseKey) + u"_" + suffix + u"\\Pelrin");
  EXPECT_EQ(m.GetKeyPath(2), u"SOFTWARE\\KivoralBox");
  // The app-data suffix joins the product folder with an underscore, while the install path stays
  // unsuffixed.
  EXPECT_EQ(m.GetAppDataDir(AppDataFolder::kItself, false), Roaming() + u"\\Velmora\\Pelrin_" + suffix + u"\\");
  EXPECT_EQ(m.GetInstallPath(false), u"C:\\Program Files\\Velmora\\Pelrin");
}

TEST(MultiInstZorada, InstallPathComesFromTheSuffixedKey) {
  SetQword(HKEY_LOCAL_MACHINE, kBaseKey, u"Zorada", 1);
  SetString(HKEY_LOCAL_MACHINE, kBaseKey, u"InstallPath", u"C:\\Plain");
  // With Zorada on, InstallPath is read from the suffixed key and the plain key's value is
  // ignored.
  SetString(HKEY_LOCAL_MACHINE, WString(kBaseKey) + u"_" + ComputeZoradaSuffix(ExeFolder()), u"InstallPath",
            u"C:\\Zorada");
  EXPECT_EQ(Layout().GetInstallPath(false), u"C:\\Zorada");
}

TEST(MultiInstFolders, ComponentPathsFollowTheRegisteredVersion) {
  MultiInst& m = Layout();
  const WString install = u"C:\\Program Files\\Velmora\\Pelrin";
  EXPECT_EQ(m.GetComponentPath(1, false), install + u"\\Application\\1.0.0.0");
  EXPECT_EQ(m.GetComponentDir(2, false), install + u"\\Application\\1.0.0.0\\PelrinBox");
  // Kind 1's per-user Version is read again at each call, and kind 2's path follows it.
  SetString(HKEY_CURRENT_USER, WString(kBaseKey) + u"\\Pelrin", u"Version", u"2.0.0.1");
  EXPECT_EQ(m.GetComponentPath(1, false), install + u"\\Application\\2.0.0.1");
  EXPECT_EQ(m.GetComponentPath(2, false), install + u"\\Application\\2.0.0.1\\PelrinBox");
  // Kind 3's version comes from the machine-wide Image key. Kind 5 has an unversioned folder, and
  // kind 200 yields the bare install root with a trailing backslash.
  SetString(HKEY_LOCAL_MACHINE, WString(kBaseKey) + u"\\Image", u"Version", u"9.9");
  EXPECT_EQ(m.GetComponentPath(3, false), install + u"\\Image\\9.9");
  EXPECT_EQ(m.GetComponentPath(5, false), install + u"\\OLMGamer");
  EXPECT_EQ(m.GetComponentPath(201, false), install + u"\\AiBemmo\\1.0.0.0");
  EXPECT_EQ(m.GetComponentDir(200, false), install + u"\\");
}

TEST(MultiInstFolders, KindsWithoutAVersionedFolderGiveNothingAndCreateNothing) {
  MultiInst& m = Layout();
  // Even with create set, these kinds return an empty path and leave the Velmora folder absent,
  // while kind 13 returns a path that is created.
  for (ComponentType kind : {0, 6, 7, 12, 15, 8, 200, 999}) {
    EXPECT_EQ(m.GetComponentPath(kind, true), u"") << kind;
  }
  EXPECT_FALSE(fs::exists(Host(u"C:\\Program Files\\Velmora")));
  EXPECT_TRUE(fs::is_directory(Host(m.GetComponentPath(13, true))));
}

TEST(MultiInstFolders, AppDataAndTempFolders) {
  MultiInst& m = Layout();
  const WString app_data = Roaming() + u"\\Velmora\\Pelrin";
  // The maker folder keeps a trailing backslash and its subfolders do not; kDb is created only
  // when the flag is true.
  EXPECT_EQ(m.GetAppDataDir(AppDataFolder::kMakerFolder, false), Roaming() + u"\\Velmora\\");
  EXPECT_EQ(m.GetAppDataDir(AppDataFolder::kDb, false), app_data + u"\\db");
  EXPECT_FALSE(fs::exists(Host(app_data + u"\\db")));
  EXPECT_EQ(m.GetAppDataDir(AppDataFolder::kDb, true), app_data + u"\\db");
  EXPECT_TRUE(fs::is_directory(Host(app_data + u"\\db")));
  EXPECT_EQ(m.GetAppDataDir(AppDataFolder::kPelrinData, false), app_data + u"\\pelrin_data");

  const WString temp = platform::GetTempPath();  // ends in a backslash
  // The maker temp dir has no trailing backslash. GetTempDir takes no create flag, yet it adds one
  // and creates the folder.
  EXPECT_EQ(m.GetMakerTempDir(false), temp + u"Velmora");
  EXPECT_EQ(m.GetTempDir(TempFolder::kProduct), temp + u"Velmora\\Pelrin\\");
  EXPECT_TRUE(fs::is_directory(Host(temp + u"Velmora\\Pelrin")));
  EXPECT_EQ(m.GetTempDir(TempFolder::kTips), temp + u"Velmora\\Pelrin\\resources\\tips");
  EXPECT_TRUE(fs::is_directory(Host(m.GetTempDir(TempFolder::kInstallResources))));
}

TEST(MultiInstFolders, InstallAndDataPaths) {
  MultiInst& m = Layout();
  // The default data path is C:\PelrinData, and the app dir is its app subfolder.
  EXPECT_EQ(m.GetDataPath(false), u"C:\\PelrinData");
  EXPECT_EQ(m.GetAppDir(), u"C:\\PelrinData\\app");
  // SetDataPath normalises the path and stores it machine-wide as PelrinData; GetDataPath(true)
  // then creates that folder.
  EXPECT_TRUE(m.SetDataPath(u"C:/Data//Pelrin"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kBaseKey, u"PelrinData", u""), u"C:\\Data\\Pelrin");
  EXPECT_EQ(m.GetDataPath(true), u"C:\\Data\\Pelrin");
  EXPECT_TRUE(fs::is_directory(Host(u"C:\\Data\\Pelrin")));

  // SetInstallPath resolves "./" and keeps the given trailing backslash, both in the registry and
  // in the getter.
  EXPECT_TRUE(m.SetInstallPath(u"C:/Apps/./Pelrin/"));
  EXPECT_EQ(m.GetInstallPath(false), u"C:\\Apps\\Pelrin\\");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kBaseKey, u"InstallPath", u""), u"C:\\Apps\\Pelrin\\");
}

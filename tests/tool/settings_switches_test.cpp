/*
 * Checks the tool's settings-switch default tables and how each switch getter reads the registry.
 * SettingsKey gives the settings key path that every write here goes to, and WriteDword stores a
 * value of the wrong type there. The main test layers stores one step at a time: first under the
 * other root, then as REG_DWORD under the right root, then as REG_QWORD under the right root. Each
 * getter keeps its default until the last step.
 */
#include <gtest/gtest.h>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tool/settings_switches.h"

namespace {

// Calls Init on every use, so the path is available even when this is the first thing a test does.
WString SettingsKey() {
  MultiInst::Instance().Init(u"Pelrin");
  return MultiInst::Instance().GetSettingsKeyPath();
}

// Creates or opens the settings key under `root` and stores a 4-byte REG_DWORD. A failed ASSERT
// here returns only from this helper, after recording the failure.
void WriteDword(platform::HKEY root, const char16_t* name, std::uint32_t value) {
  platform::HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(root, SettingsKey(), 0, platform::KEY_ALL_ACCESS, &key, nullptr),
            platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::RegSetValueEx(key, name, platform::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                                    sizeof value),
            platform::ERROR_SUCCESS);
  platform::RegCloseKey(key);
}

}  // namespace

TEST(SettingsSwitches, DefaultsTables) {
  // The exact entry count: adding or removing a default means updating this number.
  EXPECT_EQ(tool::kSettingsSwitchDefaults.size(), 18u);
  EXPECT_EQ(tool::kSettingsSwitchDefaults.at("PreDownloadSwitch"), 1);
  EXPECT_EQ(tool::kSettingsSwitchDefaults.at("BossKey"), 0);
  EXPECT_EQ(tool::kSettingsSwitchDefaults.at("InstalledPkgAutoClearSwitch"), 1);
  EXPECT_EQ(tool::kAutoStartSwitchDefaults.size(), 2u);
  EXPECT_EQ(tool::kAutoStartSwitchDefaults.at("AppStoreAutoStartSwitch"), 1);
  EXPECT_EQ(tool::kAutoStartSwitchDefaults.at("KivoralAutoStartSwitch"), 1);
  ASSERT_EQ(tool::kListSettingDefaults.size(), 1u);
  EXPECT_EQ(tool::kListSettingDefaults.at("DisableAppNotificationList"), u"[]");
}

TEST(SettingsSwitches, EachSwitchReadsItsOwnRootAndOnlyQwords) {
  // Both getters and every write below use this one key path.
  EXPECT_EQ(SettingsKey(), u"SOFTWARE\\Velmora\\Pelrin\\Settings\\PelrinSettings");
  // Nothing stored: the defaults.
  EXPECT_EQ(tool::GetPreDownloadSwitch(), 1);
  EXPECT_EQ(tool::GetAppStoreAutoStartSwitch(), 1);

  // Each is stored under the other root only: still the defaults.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, SettingsKey(), u"PreDownloadSwitch", 0));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, SettingsKey(), u"AppStoreAutoStartSwitch", 0));
  EXPECT_EQ(tool::GetPreDownloadSwitch(), 1);
  EXPECT_EQ(tool::GetAppStoreAutoStartSwitch(), 1);

  // A REG_DWORD under the right root is ignored.
  WriteDword(HKEY_CURRENT_USER, u"PreDownloadSwitch", 0);
  WriteDword(HKEY_LOCAL_MACHINE, u"AppStoreAutoStartSwitch", 0);
  EXPECT_EQ(tool::GetPreDownloadSwitch(), 1);
  EXPECT_EQ(tool::GetAppStoreAutoStartSwitch(), 1);

  // REG_QWORD under the right root is read; only its low 32 bits count.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, SettingsKey(), u"PreDownloadSwitch", 0));
  // 0x100000002 has 1 in its high 32 bits and 2 in its low 32 bits. The getter returns 2, so the
  // high half is dropped.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, SettingsKey(), u"AppStoreAutoStartSwitch", 0x100000002ull));
  EXPECT_EQ(tool::GetPreDownloadSwitch(), 0);
  EXPECT_EQ(tool::GetAppStoreAutoStartSwitch(), 2);
}

/*
 * Reads two of the product's settings switches from the registry, each falling back to a default
 * from the const tables defined here. Each getter names its value, hive and default table in a
 * SwitchSource. ReadSwitch looks up the default and reads a REG_QWORD below the multi-instance
 * settings key.
 */
#include "tool/settings_switches.h"

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"

namespace tool {

const std::unordered_map<std::string, std::int64_t> kSettingsSwitchDefaults = {
    {"KivoralUpgradeOption", 1},
    {"NotificationOption", 1},
    {"AIInvoiceNotificationOption", 1},
    {"AppStoreCloseOption", 0},
    {"BossKey", 0},
    {"AiHotKeyOption", 1},
    {"AiStarterHotKeyOption", 0},
    {"AiStarterEnable", 0},
    {"AiStarterAutoLaunch", 1},
    {"BossKeyHideTaskbarTray", 0},
    {"CreateAppShortcut", 1},
    {"AutoSilentUpdate", 1},
    {"AppNotification", 1},
    {"DefaultReplaceLocalApk", 1},
    {"PreDownloadSwitch", 1},
    {"PermanentlyQuitAiAssistant", 0},
    {"EnableOpenVfsOnMarketStart", 0},
    {"InstalledPkgAutoClearSwitch", 1},
};

const std::unordered_map<std::string, std::int64_t> kAutoStartSwitchDefaults = {
    {"AppStoreAutoStartSwitch", 1},
    {"KivoralAutoStartSwitch", 1},
};

const std::unordered_map<std::string, WString> kListSettingDefaults = {
    {"DisableAppNotificationList", u"[]"},
};

namespace {

// Where each switch the installer reads lives and which table gives its
// default.
struct SwitchSource {
  const char* value_name;
  platform::HKEY root;
  const std::unordered_map<std::string, std::int64_t>* defaults;
};

constexpr const char kAppStoreAutoStart[] = "AppStoreAutoStartSwitch";
constexpr const char kPreDownload[] = "PreDownloadSwitch";

int ReadSwitch(const SwitchSource& source) {
  // The default is looked up under the same name that is read, so a name missing from its table
  // makes at() throw std::out_of_range; both names used here are present.
  const std::int64_t fallback = source.defaults->at(source.value_name);
  const std::uint64_t value = RegReadQword(source.root, MultiInst::Instance().GetSettingsKeyPath(),
                                           Utf8ToWide(source.value_name), static_cast<std::uint64_t>(fallback));
  // Only the low 32 bits are kept: a stored 0x100000001 reads as 1, and 0xFFFFFFFF reads as -1.
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

}  // namespace

int GetAppStoreAutoStartSwitch() {
  return ReadSwitch({kAppStoreAutoStart, HKEY_LOCAL_MACHINE, &kAutoStartSwitchDefaults});
}

int GetPreDownloadSwitch() {
  return ReadSwitch({kPreDownload, HKEY_CURRENT_USER, &kSettingsSwitchDefaults});
}

}  // namespace tool

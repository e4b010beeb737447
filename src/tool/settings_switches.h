#pragma once
// Two switches of the product's settings that the installer reads, with the
// product's built-in defaults.
//
// The defaults tables are built before the entry point runs and never change
// afterwards, so any thread may read them and call the getters, which keep
// no state of their own.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/wide.h"

namespace tool {

// Default of each settings switch the product keeps under its settings key,
// by value name. The installer reads only "PreDownloadSwitch" of it.
extern const std::unordered_map<std::string, std::int64_t> kSettingsSwitchDefaults;
// Default of the auto-start switches, by value name. The installer reads
// only "AppStoreAutoStartSwitch" of it.
extern const std::unordered_map<std::string, std::int64_t> kAutoStartSwitchDefaults;
// Default of the product's list settings (JSON text), by value name. The
// installer reads none of it.
extern const std::unordered_map<std::string, WString> kListSettingDefaults;

// The REG_QWORD "AppStoreAutoStartSwitch" of HKEY_LOCAL_MACHINE below the
// settings key, as int (its low 32 bits); the default when the value is
// missing or of another type.
[[nodiscard]] int GetAppStoreAutoStartSwitch();
// The same for "PreDownloadSwitch", read only under HKEY_CURRENT_USER.
[[nodiscard]] int GetPreDownloadSwitch();

}  // namespace tool

#pragma once
// The registry values an install writes around its components: where the
// product goes (before), what was installed, the uninstall entry and URL
// protocol, and the product's first-run settings (after), and their removal
// after a failed install.
//
// The steps read no process-wide state: their inputs come in a
// RegistryStepConfig (ReadRegistryStepConfig makes one from the process
// configuration). They run on the task thread; all registry access goes
// through MultiInst and the base registry functions.
#include <cstdint>
#include <source_location>
#include <string>

#include "base/install_layout.h"
#include "platform/wide.h"

namespace impl {

struct RegistryStepConfig {
  // Where the install goes: the pre-install step records its install and
  // data folders.
  base::InstallLayout layout;
  std::int32_t client_type = -1;          // the install source's; -1 names none
  std::string exp_id;
  std::string main_version = "1.0.0.0";   // the install source's kivoral_main_version
  std::uint32_t auto_start_market = 1;
  std::uint32_t create_start_menu_link = 1;
  std::uint32_t ctrl_flags = 0;           // bit 1: the second uninstall entry
  bool is_reinstall = false;
  std::int32_t install_action = 0;        // 1: download only
};

// From g_global_config; defaults when it does not exist.
[[nodiscard]] RegistryStepConfig ReadRegistryStepConfig();

// HKCU key of the product's settings JSON.
inline constexpr char16_t kProductSettingsKey[] = u"Software\\Velmora\\Pelrin\\Settings";

// Fills the settings object as SetSettingValues does: a fresh install gets
// the installer's three keys; otherwise only missing or non-boolean ones are
// set. Its warnings about unusable stored settings are logged as lines of
// `log_site` (the step that reads the settings).
[[nodiscard]] std::string MergeProductSettings(const std::string& old_text, const RegistryStepConfig& config,
                                               bool* fresh_install, const std::source_location& log_site);

}  // namespace impl

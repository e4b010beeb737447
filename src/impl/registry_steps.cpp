/*
 * Implements the registry steps of an install. Each no-argument InstallImpl step takes one
 * snapshot of the process configuration through ReadRegistryStepConfig and forwards it to its
 * config form, which writes or removes values through MultiInst and the base registry functions.
 * Failures of the pre and post steps are reported with error code 4. The settings step merges the
 * product's stored JSON rather than replacing it, and marks a pending first launch only on a fresh
 * install.
 */
#include "impl/registry_steps.h"

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/install_layout.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "impl/install_impl.h"
#include "impl/task_reports.h"
#include "platform/json_input.h"
#include "platform/last_error.h"
#include "tool/uninstall_entry.h"

namespace impl {
namespace {

constexpr std::int32_t kErrorRegistry = 4;
constexpr char kUnsetMainVersion[] = "1.0.0.0";
constexpr char16_t kSettingsValue[] = u"PelrinSettingContent";
constexpr char16_t kPendingFirstLaunchValue[] = u"PendingFirstLaunch";

// Sends an error report with code 4; the second message stays empty unless given, as it is by the
// main-version check.
void ReportRegistryError(const std::string& message0, const std::string& message1 = std::string()) {
  ErrorReportInfo info;
  info.error_code = kErrorRegistry;
  info.error_message = message0;
  info.error_message_1 = message1;
  ReportError(info);
}

// The installer's keys of the settings object and the values it writes.
struct OwnedSetting {
  const char* key;
  bool value;
};

// Pairs each owned key with the value to write: auto_launch and pin_start_menu follow the source's
// flags, where any nonzero value is true, and pin_taskbar is always true. Example:
// create_start_menu_link 0 gives pin_start_menu false.
std::array<OwnedSetting, 3> OwnedSettings(const RegistryStepConfig& config) {
  return {{{"auto_launch", config.auto_start_market != 0},
           {"pin_start_menu", config.create_start_menu_link != 0},
           {"pin_taskbar", true}}};
}

// A missing or non-boolean key also gives false, so the success log prints 0 for it.
bool ReadBool(const nlohmann::json& settings, const char* key) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

RegistryStepConfig ReadRegistryStepConfig() {
  RegistryStepConfig config;
  if (g_global_config == nullptr) return config;
  const GlobalConfig& global = *g_global_config;
  config.layout = global.install_layout.Get();
  const InstallSource source = global.SourceSnapshot();
  config.client_type = source.client_type.value_or(-1);
  config.main_version = source.kivoral_main_version.value_or(kUnsetMainVersion);
  config.auto_start_market = source.auto_start_market.value_or(1);
  config.create_start_menu_link = source.create_start_menu_link.value_or(1);
  {
    // exp_id is read under the configuration's mutex; the other fields here are copied without it.
    std::lock_guard lock(global.config_mutex);
    config.exp_id = global.exp_id;
  }
  config.ctrl_flags = global.ctrl_flags;
  config.is_reinstall = IsReinstall();
  config.install_action = global.install_action;
  return config;
}

std::string MergeProductSettings(const std::string& old_text, const RegistryStepConfig& config, bool* fresh_install,
                                 const std::source_location& log_site) {
  // Starts from an empty object and counts the install as fresh unless the stored text parses to a
  // JSON object. Empty, non-object and unparsable text all give a fresh install.
  nlohmann::json settings = nlohmann::json::object();
  bool fresh = true;
  if (!old_text.empty()) {
    try {
      nlohmann::json parsed = platform::ParseJson(old_text);
      if (parsed.is_object()) {
        settings = std::move(parsed);
        fresh = false;
      } else {
        LogFormat("[WARN] PelrinSettingContent is not a JSON object, treat as fresh install. old_content={}",
                  Logger::CurrentThreadId(), log_site)(old_text);
      }
    } catch (const nlohmann::json::exception& e) {
      LogFormat("[WARN] parse PelrinSettingContent failed, treat as fresh install. what={}, old_content={}",
                Logger::CurrentThreadId(), log_site)(e.what(), old_text);
    }
  }
  for (const OwnedSetting& owned : OwnedSettings(config)) {
    const auto it = settings.find(owned.key);
    // On a fresh install every owned key is overwritten; otherwise a key already stored as a
    // boolean is kept. Example: stored {"auto_launch":false,"pin_taskbar":"x"} keeps auto_launch
    // false, sets pin_taskbar true, and sets pin_start_menu from the config.
    if (fresh || it == settings.end() || !it->is_boolean()) settings[owned.key] = owned.value;
  }
  if (fresh_install != nullptr) *fresh_install = fresh;
  return settings.dump();
}

bool InstallImpl::SetPreRegistry() { return SetPreRegistry(ReadRegistryStepConfig()); }

bool InstallImpl::SetPreRegistry(const RegistryStepConfig& config) {
  MultiInst& multi = MultiInst::Instance();
  // The && chain short-circuits: a failed install-path write skips the data path and BrandCode,
  // and any failure gives a single report.
  const bool ok = multi.SetInstallPath(config.layout.install_dir) && multi.SetDataPath(config.layout.data_dir) &&
                  RegWriteQword(HKEY_CURRENT_USER, multi.GetKeyPath(ComponentKind::kProduct), u"BrandCode", 0);
  if (!ok) ReportRegistryError("install impl pre");
  return ok;
}

bool InstallImpl::SetKivoralRegisteryPost() { return SetKivoralRegisteryPost(ReadRegistryStepConfig()); }

bool InstallImpl::SetKivoralRegisteryPost(const RegistryStepConfig& config) {
  const MultiInst& multi = MultiInst::Instance();
  // With no client type from the source, type 0 is written only when the components include an
  // image; otherwise nothing is written.
  if (config.client_type == -1) {
    for (const data::Component& component : components_) {
      if (component.type == ComponentKind::kImage) {
        (void)multi.SetClientType(0);
        break;
      }
    }
  } else if (multi.GetClientType() == -1) {
    // A client type already stored is never overwritten by the source's.
    (void)multi.SetClientType(config.client_type);
  }
  (void)multi.SetExperimentId(config.exp_id);

  LogFormat("SetMainVersion: {}")(config.main_version);
  if (config.main_version.empty() || config.main_version == kUnsetMainVersion) {
    ReportRegistryError("main version error", config.main_version);
    return false;
  }
  if (multi.SetMainVersion(Utf8ToWide(config.main_version))) return true;
  LogFormat("[ERROR] SetMainVersion failed: {}")(config.main_version);
  ReportRegistryError("install post");
  return false;
}

void InstallImpl::ApplyLinksAndProtocol() { ApplyLinksAndProtocol(ReadRegistryStepConfig()); }

void InstallImpl::ApplyLinksAndProtocol(const RegistryStepConfig& config) {
  tool::RegisterUninstallAndProtocol(Utf8ToWide(config.main_version),
                                     (config.ctrl_flags & kCtrlInstallProductEngine) != 0);
}

void InstallImpl::SetSettingValues() { SetSettingValues(ReadRegistryStepConfig()); }

void InstallImpl::SetSettingValues(const RegistryStepConfig& config) {
  // An absent value reads as empty, which the merge treats as a fresh install.
  const WString old_text = RegReadString(HKEY_CURRENT_USER, kProductSettingsKey, kSettingsValue, u"");
  bool fresh_install = true;
  const std::string text =
      MergeProductSettings(WideToUtf8(old_text), config, &fresh_install, std::source_location::current());
  if (RegWriteString(HKEY_CURRENT_USER, kProductSettingsKey, kSettingsValue, Utf8ToWide(text))) {
    // The merged text is parsed again only to log what was written.
    const nlohmann::json written = platform::ParseJson(text);
    LogFormat("write PelrinSettingContent success, fresh_install={}, auto_launch={}, pin_start_menu={}, "
              "pin_taskbar={}")(fresh_install ? 1 : 0, ReadBool(written, "auto_launch") ? 1 : 0,
                                ReadBool(written, "pin_start_menu") ? 1 : 0, ReadBool(written, "pin_taskbar") ? 1 : 0);
  } else {
    LogFormat("[ERROR] write PelrinSettingContent failed, fresh_install={}, last_error={}")(fresh_install ? 1 : 0,
                                                                                           platform::GetLastError());
  }
  // PendingFirstLaunch is written only on a fresh install, even when the settings write above
  // failed.
  if (!fresh_install) return;
  if (RegWriteDword(kProductSettingsKey, kPendingFirstLaunchValue, 1)) {
    LogFormat("write PendingFirstLaunch=1 success")();
  } else {
    LogFormat("[ERROR] write PendingFirstLaunch failed, last_error={}")(platform::GetLastError());
  }
}

void InstallImpl::RollbackRegistry() { RollbackRegistry(ReadRegistryStepConfig()); }

void InstallImpl::RollbackRegistry(const RegistryStepConfig& config) {
  // A reinstall deletes nothing; otherwise the base key is removed from both hives.
  if (config.is_reinstall) return;
  // A download-only run wrote no install values; deleting the key would
  // break a product installed before it.
  if (config.install_action == DownloadOnly) return;
  const WString key = MultiInst::Instance().GetKeyPath(ComponentKind::kBase);
  (void)RegDeleteKeyTree(HKEY_LOCAL_MACHINE, key);
  (void)RegDeleteKeyTree(HKEY_CURRENT_USER, key);
}

}  // namespace impl

/*
 * Holds the installer's single configuration object and the queries over it and over the installed
 * product. The object is built during static initialisation: it registers the command-line options
 * and parses the process arguments. Init then runs the start-up pipeline, in this order: install
 * source, command line, directories and recommendation id. On a machine without the base component
 * it also records the channel id and install source in the registry. The installed-product queries
 * share one pattern: the first caller computes a bool under a function-local once_flag, and every
 * later call in the run returns that bool.
 */
#include "global_config/global_config.h"

#include <filesystem>
#include <system_error>

#include "base/install_paths.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "base/version.h"
#include "global_config/process_command_line.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "base/installer_version.h"

namespace {

// Kinds of the installation layout that the queries look at.

constexpr char16_t kNoVersion[] = u"1.0.0.0";
// Compared with the low 32 bits of the product's BrandCode registry value in
// IsAppStoreFullyInstalled.
constexpr uint64_t kBrandCodeIncompleteStore = 10;
// From this main version on, a missing UI library means the store is incomplete; older versions
// without it still count as complete.
constexpr char16_t kFirstCompleteStoreVersion[] = u"3.0.87.0";

// Built before main with the process command line; lives until exit.
GlobalConfig g_config_object;

// False when the path has no host form, and false (not an exception) when the filesystem query
// fails, because the error_code overload is used.
bool HostFileExists(WStringView path) {
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  return host && std::filesystem::exists(*host, ec);
}

// One cached bool per query: computed by the first caller (others wait),
// kept for the run; a computation that throws is tried again next time.
template <typename F>
bool CachedOnce(std::once_flag& flag, bool& value, F compute) {
  // A throwing compute leaves the flag unset, so value keeps its previous contents and the next
  // call computes again.
  std::call_once(flag, [&] { value = compute(); });
  return value;
}

}  // namespace

// The address of a namespace-scope object is a constant, so this pointer is usable even before
// g_config_object has been constructed.
GlobalConfig* g_global_config = &g_config_object;

// Delegates so that tests can pass their own argument vector to the other constructor.
GlobalConfig::GlobalConfig() : GlobalConfig(GetProcessArguments()) {}

GlobalConfig::GlobalConfig(const std::vector<WString>& args) {
  RegisterOptions();
  // Errors of the command line are kept by the parser and never looked at:
  // the installer starts with whatever options were valid.
  cmdline.parse(args);
}

// An option must be registered here before parse runs in the constructor. The names must match
// those that ParseCmd and InitInstallConfig query with exist and get, such as "from-source" and
// "auto-continue-install".
void GlobalConfig::RegisterOptions() {
  cmdline.add<uint64_t>("force-channel", 0, "", true, 0);
  cmdline.add<int32_t>("mode", 0, "", true, 0);
  cmdline.add<int32_t>("pullup-type", 0, "", true, 0);
  cmdline.add<int32_t>("show-install-tips", 0, "", true, 0);
  cmdline.add<int32_t>("disable-self-update", 0, "", true, 0);
  cmdline.add<int32_t>("full-install", 0, "", true, 0);
  cmdline.add<int32_t>("auto-start-market", 0, "", true, 0);
  cmdline.add<int32_t>("client-type", 0, "", true, 0);
  cmdline.add<int32_t>("create-desktop-link", 0, "", true, 0);
  cmdline.add<int32_t>("create-start-menu-link", 0, "", true, 0);
  cmdline.add<int32_t>("engine-type", 0, "", true, 0);
  cmdline.add<int32_t>("install-action", 0, "", true, 0);
  cmdline.add<int32_t>("install-ui", 0, "", true, 0);
  cmdline.add<int32_t>("app-install-mode", 0, "", true, 0);
  cmdline.add<int32_t>("auto-authorize", 0, "", true, 0);
  cmdline.add<int32_t>("auto-continue-install", 0, "", true, 0);
  cmdline.add<int32_t>("install-by-sdk", 0, "", true, 0);
  cmdline.add<int32_t>("check-environment", 0, "", true, 0);
  cmdline.add<int32_t>("install-product-type", 0, "", true, 0);
  cmdline.add<WString>("app-id", 0, "", true, WString());
  cmdline.add<WString>("from-source", 0, "", true, WString());
  cmdline.add<WString>("install-directory", 0, "", true, WString());
  cmdline.add<WString>("install-path", 0, "", true, WString());
  cmdline.add<int32_t>("from", 0, "", true, 0);
  cmdline.add<WString>("download-directory", 0, "", true, WString());
  cmdline.add<WString>("pseudo-protocol", 0, "", true, WString());
  cmdline.add<WString>("sdk-product", 0, "", true, WString());
  cmdline.add<WString>("window-config", 0, "", true, WString());
  cmdline.add<int32_t>("use-outer-resource", 0, "", true, 0);
  cmdline.add<uint64_t>("parent-installer-window-handle", 0, "", true, 0);
  cmdline.add<int32_t>("window-top", 0, "", true, 0);
  cmdline.add<int32_t>("window-left", 0, "", true, 0);
}

void GlobalConfig::SetStartupLookups(StartupLookups lookups) { lookups_ = std::move(lookups); }

// The lookups are set first because InitInstallConfig reads lookups_. ExtractRid comes after
// InitInstallConfig because it reads source.client_pseudo_protocol.
void GlobalConfig::Init(StartupLookups lookups) {
  SetStartupLookups(std::move(lookups));
  // An automatic continuation without a usable task goes on with the
  // defaults; those must not replace what the registry recorded before.
  const bool source_found = InitInstallConfig();
  ParseCmd(*this);
  InitDefaultDirectory();
  ExtractRid();
  LogFormat("install version: {}")(GetInstallerVersionCached());
  // Registry writes happen only on a first install, and only when an install source was obtained.
  // IsBaseComponentInstalled caches its answer, so later callers see the same result.
  if (!source_found || IsBaseComponentInstalled()) return;

  // A source without channel_id writes 0.
  const uint64_t channel_id = source.channel_id.value_or(0);
  LogFormat("set channel id: {}")(channel_id);
  const WString key = MultiInst::Instance().GetKeyPath(ComponentKind::kBase);
  // Only the low 32 bits are stored: a channel id of 4294967297 is written as 1. A failed write is
  // logged, and the InstallSource value is still written afterwards.
  if (!RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", channel_id & 0xFFFFFFFFull)) {
    LogFormat("[ERROR] SetChannel failed, channelId={}, last_error={}")(channel_id, platform::GetLastError());
  }
  // This is the text as InitInstallConfig left it: merged, and with the pseudo-protocol value
  // blanked when that step succeeded.
  RegWriteString(HKEY_LOCAL_MACHINE, key, u"InstallSource", Utf8ToWide(install_source_json));
}

// An unset value reads as 0. The lock pairs with the background AI-starter task, which calls
// SetEnableAiStarter.
uint32_t GlobalConfig::EnableAiStarter() const {
  std::lock_guard lock(ai_starter_mutex);
  return source.enable_ai_starter.value_or(0);
}

void GlobalConfig::SetEnableAiStarter(uint32_t value) {
  std::lock_guard lock(ai_starter_mutex);
  source.enable_ai_starter = value;
}

// Copying under the lock lets callers serialise the source without racing the background setter.
InstallSource GlobalConfig::SourceSnapshot() const {
  std::lock_guard lock(ai_starter_mutex);
  return source;
}

// Guarded and atomic members are read through Get and load. Unset window positions become JSON
// null, and the carousel contributes only its URLs. Because GetExpId takes config_mutex, a caller
// must not already hold that mutex, which is not recursive.
nlohmann::json GlobalConfig::ToJson() const {
  using nlohmann::json;
  json j = json::object();
  j["source"] = SourceSnapshot();
  j["ctrl_flags"] = ctrl_flags;
  j["auto_continue_count"] = auto_continue_count;
  j["from"] = from;
  j["full_install"] = full_install;
  j["disable_self_update"] = disable_self_update;
  j["show_install_tips"] = show_install_tips;
  j["use_outer_resource"] = use_outer_resource;
  j["parent_installer_window"] = parent_installer_window;
  j["window_top"] = window_top ? json(*window_top) : json();
  j["window_left"] = window_left ? json(*window_left) : json();
  j["exit_code"] = exit_code.load();
  j["current_component"] = current_component.Get();
  const base::InstallLayout layout = install_layout.Get();
  j["component_dir"] = WideToUtf8(layout.component_dir);
  j["install_dir"] = WideToUtf8(layout.install_dir);
  j["data_dir"] = WideToUtf8(layout.data_dir);
  json disks = json::array();
  for (const DiskInfo& d : disk_list.Get()) disks.push_back(FormatDiskInfo(d));
  j["disk_list"] = disks;
  j["chosen_disk_root"] = WideToUtf8(chosen_disk_root.Get());
  j["required_disk_space"] = required_disk_space.load();
  j["cmd_install_directory"] = WideToUtf8(cmd_install_directory);
  j["cmd_download_directory"] = WideToUtf8(cmd_download_directory);
  j["install_path_given"] = install_path_given;
  json images = json::array();
  for (const CarouselImage& c : carousel) images.push_back(c.url);
  j["carousel"] = images;
  j["sdk_product"] = sdk_product;
  j["install_ui"] = install_ui;
  j["engine_type"] = engine_type;
  j["install_action"] = install_action;
  j["install_by_sdk"] = install_by_sdk;
  j["exp_id"] = GetExpId();
  j["install_source_json"] = install_source_json;
  j["from_source"] = from_source;
  j["rid"] = rid;
  j["disk_strategy"] = disk_strategy;
  j["window_config"] = window_config;
  j["app_info_json"] = app_info_json.Get();
  return j;
}

// The override wins over the status. Otherwise get() waits until the start-up status future is
// ready. Example: no override and no future gives -1; no override and a status with code 2 gives
// 2.
int32_t GetDeviceCondition() {
  GlobalConfig& config = *g_global_config;
  if (config.device_condition_override) return *config.device_condition_override;
  if (config.ai_starter_status.valid()) return config.ai_starter_status.get().code;
  return -1;
}

bool IsBaseComponentInstalled() {
  static std::once_flag flag;
  static bool value = false;
  return CachedOnce(flag, value, [] {
    MultiInst& layout = MultiInst::Instance();
    // The main version must differ from the kNoVersion sentinel, and the product component must be
    // present.
    return layout.GetMainVersion() != kNoVersion && layout.IsComponentInstalled(ComponentKind::kProduct);
  });
}

bool IsProductInstalled() {
  static std::once_flag flag;
  static bool value = false;
  return CachedOnce(flag, value, [] {
    MultiInst& layout = MultiInst::Instance();
    // A main version equal to the sentinel means the product is absent, whatever components exist.
    if (layout.GetMainVersion() == kNoVersion) return false;
    if (!layout.IsComponentInstalled(ComponentKind::kProductAlias) ||
        !layout.IsComponentInstalled(ComponentKind::kSkyvane) ||
        !layout.IsComponentInstalled(ComponentKind::kPelrinAgent)) {
      return false;
    }
    // get() blocks until the status is ready. If the future is not valid on the first call, false
    // is cached for the whole run.
    const auto& status = g_global_config->ai_starter_status;
    if (!status.valid()) return false;
    // A status code of 1 additionally requires the knowledgebase component; any other code is
    // enough on its own.
    return status.get().code != 1 || layout.IsComponentInstalled(ComponentKind::kKnowledgebase);
  });
}

bool IsAppStoreFullyInstalled() {
  static std::once_flag flag;
  static bool value = false;
  return CachedOnce(flag, value, [] {
    if (!IsProductInstalled()) return false;
    // The UI library being present settles the answer to true before the registry is consulted.
    if (HostFileExists(GetStoreUiDllPath())) return true;
    MultiInst& layout = MultiInst::Instance();
    // BrandCode is read from HKEY_CURRENT_USER, and 0 is used when it is absent.
    const uint64_t brand = RegReadQword(HKEY_CURRENT_USER, layout.GetKeyPath(ComponentKind::kProduct), u"BrandCode", 0);
    if ((brand & 0xFFFFFFFFull) == kBrandCodeIncompleteStore) return false;
    return CompareVersion(layout.GetMainVersion(), kFirstCompleteStoreVersion) < 0;
  });
}

bool IsReinstall() {
  static std::once_flag flag;
  static bool value = false;
  // True when the product is installed but the store is not complete. Both inner queries are
  // cached themselves.
  return CachedOnce(flag, value, [] { return IsProductInstalled() && !IsAppStoreFullyInstalled(); });
}

// install_mode is read without ai_starter_mutex; an unset value counts as 0.
bool IsInstallMode2() { return g_global_config->source.install_mode.value_or(0) == 2; }

// Examples: an empty app_id gives false; "com.rizureve.install.x" gives false; a real id with
// app_pullup_type unset gives true; a real id with app_pullup_type 2 gives false.
bool ShouldInstallApp() {
  const InstallSource& source = g_global_config->source;
  const std::string app_id = source.app_id.value_or("");
  // The placeholder id that SDK hosts send when no app is asked for.
  constexpr std::string_view kSdkPlaceholderPrefix = "com.rizureve.install.";
  if (app_id.empty() || app_id.starts_with(kSdkPlaceholderPrefix)) return false;
  return !source.app_pullup_type || *source.app_pullup_type != 2;
}

std::string GetExpId() {
  std::lock_guard lock(g_global_config->config_mutex);
  return g_global_config->exp_id;
}

// The function-local static is initialised once in a thread-safe way; every call returns a copy.
std::string GetInstallerVersionCached() {
  static const std::string version = GetInstallerVersion();
  return version;
}

WString GetStoreUiDllPath() {
  return base::JoinPath(MultiInst::Instance().GetComponentPath(ComponentKind::kProduct, false), u"store_ui_dll.dll");
}

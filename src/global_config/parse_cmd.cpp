/*
 * Copies the options given on the command line into GlobalConfig and its InstallSource, so an
 * option that was given overrides whatever its target held before ParseCmd ran. Each value goes
 * through the small getters, which fall back to 0, -1 or empty text when the parser gives no
 * value. Apply writes a target only when its option exists, so an absent option leaves the target
 * as it was. A forced channel is also written into the two stored JSON texts so that they agree
 * with source.channel_id.
 */
#include <string>

#include "base/install_layout.h"
#include "base/install_paths.h"
#include "base/logger.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "platform/json_input.h"

namespace {

// When the parser gives no int32 value, `fallback` is returned, and the caller cannot tell it
// apart from a given value that equals it.
int32_t GetInt(const GlobalConfig& config, const char* name, int32_t fallback = 0) {
  return config.cmdline.get<int32_t>(name).value_or(fallback);
}

uint64_t GetUint64(const GlobalConfig& config, const char* name) {
  return config.cmdline.get<uint64_t>(name).value_or(0);
}

WString GetText(const GlobalConfig& config, const char* name) {
  return config.cmdline.get<WString>(name).value_or(WString());
}

// Sets `target` from the option `name` when it was given.
template <typename T, typename F>
void Apply(const GlobalConfig& config, const char* name, F read, T& target) {
  if (config.cmdline.exist(name)) target = read(config, name);
}

// Changes only the bits in `bit` and keeps the rest of `word`: word 0b0101 with bit 0b0010 on
// gives 0b0111, and with bit 0b0100 off gives 0b0001.
void SetBit(uint32_t& word, uint32_t bit, bool on) { word = on ? (word | bit) : (word & ~bit); }

}  // namespace

// Empty text stays empty, so no object is made from nothing. If parsing or setting the key throws,
// the text is left as it was and the error is only logged. On success the whole text is rewritten
// by dump(), not just the key.
void SyncChannelIdToJson(uint64_t channel_id, std::string& json_text) {
  if (json_text.empty()) return;
  [&] {
    try {
      nlohmann::json value = platform::ParseJson(json_text);
      value["channel_id"] = channel_id;
      json_text = value.dump();
    } catch (const std::exception& e) {
      LogFormat("[ForceChannel] sync channel_id to json failed: {} raw: {}")(e.what(), json_text);
    }
  }();
}

void ParseCmd(GlobalConfig& config) {
  const cmdline::parser& cmd = config.cmdline;
  InstallSource& source = config.source;

  if (cmd.exist("force-channel")) {
    const uint64_t channel = GetUint64(config, "force-channel");
    // Logs the channel being replaced (0 when none was present) before it is overwritten.
    LogFormat("[ForceChannel][Origin]:{} [Force]: {}")(source.channel_id.value_or(0), channel);
    source.channel_id = channel;
    SyncChannelIdToJson(channel, config.install_source_json);
    SyncChannelIdToJson(channel, config.from_source);
  }
  Apply(config, "install-directory", GetText, config.cmd_install_directory);
  // This option is applied after install-directory, so it wins over it: path D:/Apps gives D:/Apps
  // joined with kInstallFolderName. An empty path changes nothing, not even install_path_given.
  if (cmd.exist("install-path")) {
    const WString path = GetText(config, "install-path");
    if (!path.empty()) {
      config.install_path_given = true;
      config.cmd_install_directory = base::JoinPath(path, base::kInstallFolderName);
      LogFormat("[ForceInstallPath]: {}")(WideToUtf8(config.cmd_install_directory));
    }
  }

  // These readers are for Apply. flag turns any non-zero value into true, and unsigned32 only
  // casts, so -1 becomes 4294967295.
  const auto integer = [](const GlobalConfig& c, const char* name) { return GetInt(c, name); };
  const auto flag = [](const GlobalConfig& c, const char* name) { return GetInt(c, name) != 0; };
  const auto text_utf8 = [](const GlobalConfig& c, const char* name) { return WideToUtf8(GetText(c, name)); };
  const auto unsigned32 = [](const GlobalConfig& c, const char* name) { return static_cast<uint32_t>(GetInt(c, name)); };

  Apply(config, "pullup-type", integer, source.pullup_type);
  Apply(config, "mode", integer, source.install_mode);
  Apply(config, "show-install-tips", flag, config.show_install_tips);
  Apply(config, "disable-self-update", flag, config.disable_self_update);
  Apply(config, "full-install", flag, config.full_install);
  Apply(config, "auto-start-market", unsigned32, source.auto_start_market);
  // An unreadable value falls back to -1, the "none" value of client_type, not to 0.
  if (cmd.exist("client-type")) source.client_type = GetInt(config, "client-type", -1);
  Apply(config, "create-desktop-link", unsigned32, source.create_desktop_link);
  Apply(config, "create-start-menu-link", unsigned32, source.create_start_menu_link);
  Apply(config, "app-id", text_utf8, source.app_id);

  if (cmd.exist("check-environment")) {
    // A value of 0 clears the bit and any other number sets it; an absent option leaves the bit
    // unchanged.
    SetBit(config.ctrl_flags, kCtrlCheckEnvironment, GetInt(config, "check-environment") != 0);
  }
  if (cmd.exist("install-product-type")) {
    SetBit(config.ctrl_flags, kCtrlInstallProductEngine, GetInt(config, "install-product-type") != 0);
  }
  // This one only ever sets its bit: a value other than 1 leaves the flag as it was.
  if (cmd.exist("app-install-mode") && GetInt(config, "app-install-mode") == 1) {
    config.ctrl_flags |= kCtrlShowAppInstallProgress;
  }

  Apply(config, "pseudo-protocol", text_utf8, source.client_pseudo_protocol);
  Apply(config, "auto-authorize", integer, source.auto_authorize);
  Apply(config, "download-directory", GetText, config.cmd_download_directory);
  Apply(config, "engine-type", integer, config.engine_type);
  Apply(config, "install-action", integer, config.install_action);
  Apply(config, "install-ui", integer, config.install_ui);
  Apply(config, "sdk-product", text_utf8, config.sdk_product);
  Apply(config, "window-config", text_utf8, config.window_config);
  Apply(config, "from", integer, config.from);
  Apply(config, "install-by-sdk", integer, config.install_by_sdk);
  // Only exactly 1 counts as true here, unlike flag, which takes any non-zero value.
  if (cmd.exist("use-outer-resource")) config.use_outer_resource = GetInt(config, "use-outer-resource") == 1;
  Apply(config, "parent-installer-window-handle", GetUint64, config.parent_installer_window);
  if (cmd.exist("window-top")) config.window_top = GetInt(config, "window-top");
  if (cmd.exist("window-left")) config.window_left = GetInt(config, "window-left");

  LogFormat("[PullupType]: {} [InstallMode]: {} [install_from_sdk]: {}")(
      source.pullup_type.value_or(0), source.install_mode.value_or(0), config.install_by_sdk);
}

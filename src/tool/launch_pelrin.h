#pragma once
// The hand-over to the product: the kivoral:// commands the installer
// composes for Pelrin.exe (install an app, open an app, bring the window to
// the front) and their delivery, by IPC message 32006 to a running product
// or by starting the product program with the command on its command line.
//
// The Launch and Get functions read the configuration (g_global_config,
// IsProductInstalled, GetInstallerFlags) at the moment of the call; the
// Build functions take those values as a HandoverInputs and keep nothing.
// All run on the caller's thread and block only while the message is sent
// or the product is started; nothing waits for the product. Nothing throws
// for a failed JSON step or a failed launch: the failure is logged and the
// result says whether the command reached the product.
//
// Values that go into a command unencoded (pkgname, apk_channel,
// window_config) keep their text only while it cannot change the command's
// structure: one holding '&', '#', '?', a blank or a control character is
// encoded like the JSON values (and logged), so outside input cannot add
// query keys.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/wide.h"
#include "tool/installer_flags.h"

namespace tool {

// The product's main program, as it runs and as it is started.
inline constexpr char16_t kProductProgramName[] = u"Pelrin.exe";
// The value of the product's "from" option for a start by the installer.
inline constexpr char kLaunchedFromInstaller[] = "1002";

// What the commands are built from: the configuration's values at the
// moment of a call.
struct HandoverInputs {
  std::uint64_t channel_id = 719;
  std::string app_id;
  std::int32_t app_type = 0;
  std::int32_t client_type = -1;
  std::int32_t pullup_type = 1;
  std::int32_t app_pullup_type = 0;
  std::uint32_t enable_ai_starter = 0;
  std::string client_pseudo_protocol;
  std::string install_source_json;  // as read at start-up; may be empty
  std::uint32_t ctrl_flags = 0;
  std::string window_config;
  bool product_was_installed = false;  // before this run (IsProductInstalled)
  InstallerFlags flags;
};

// The configuration's values now.
[[nodiscard]] HandoverInputs ReadHandoverInputs();

// The value under "extra_info" of the install-source JSON, any type; null
// for an empty text, a text without that key or one that does not parse.
[[nodiscard]] nlohmann::json ExtraInfoOf(std::string_view install_source_json);
// The string under "apk_channel" of that extra info; empty when the extra
// info is no object, lacks the key or holds no string there.
[[nodiscard]] std::string ApkChannelOf(std::string_view install_source_json);
// The flags' JSON updated with the object under "report_info" of the
// install-source JSON (nested objects merged), as compact text; the flags
// alone when there is none, as far as merged when it does not fit.
[[nodiscard]] std::string ReportInfoOf(const InstallerFlags& flags, std::string_view install_source_json);

// The three commands, byte for byte.
// kivoral://app/installAndNoticeDownloader?...
[[nodiscard]] std::string BuildInstallAppProtocol(const HandoverInputs& in, bool show_env_check);
// kivoral://app/callAppAutoAdaptiveEnv?...
[[nodiscard]] std::string BuildAppProtocol(const HandoverInputs& in);
// kivoral://client/windowActive?...
[[nodiscard]] std::string BuildWindowActiveProtocol(const HandoverInputs& in);

// --from "1002" --pseudo-protocol "<protocol>" and, when silent, --silent "".
[[nodiscard]] WString BuildProductCommandLine(const std::string& protocol, bool silent);

// `value` as it is when it cannot change a command's structure, else
// encoded (logged with `key`).
[[nodiscard]] std::string AsIsQueryValue(std::string_view key, const std::string& value);

// The configuration's derived values (the functions above on
// GlobalConfig::install_source_json and GetInstallerFlags).
[[nodiscard]] nlohmann::json GetExtraInfo();
[[nodiscard]] std::string GetApkChannel();
[[nodiscard]] std::string GetReportInfo();

// Delivers `protocol`: as message 32006 {"content"} to client type 10020
// when a Pelrin.exe runs and the message can be sent, else by starting
// Pelrin.exe of the product's versioned folder with BuildProductCommandLine,
// as the desktop user, without waiting. True when the message was sent or
// the program started.
[[nodiscard]] bool LaunchPelrinEx(const std::string& protocol, bool silent);

// Builds the install-app command and delivers it, silent when the install
// source's pullup_type is not 1.
[[nodiscard]] bool LaunchPelrinInstallApp(bool show_env_check);
// The entry after an install: LaunchPelrinInstallApp, or, when the app
// store's SDK drove the install (install_by_sdk 1), the install source's
// client_pseudo_protocol as it is (marking GlobalConfig::launched_by_protocol).
[[nodiscard]] bool LaunchPelrinInstallAppOrLaunchApp(bool show_env_check);
// Build the open-app / window-activation command into `protocol` (for the
// caller's report) and deliver it.
[[nodiscard]] bool LaunchPelrinWithApp(std::string& protocol);
[[nodiscard]] bool LaunchPelrin(std::string& protocol);

// The window's hand-over once an install completed, in its least form until
// the window exists (no environment-check path, shortcuts or reports):
// - app-install mode (ShouldInstallApp and control bit 2):
//   LaunchPelrinInstallAppOrLaunchApp with control bit 0; a failure logs
//   "LaunchPelrinInstallAppOrLaunchApp fail!!" and stores exit code 105;
// - otherwise, when pullup_type is not 0 and no SDK command went out yet:
//   the install source's client_pseudo_protocol as it is, else
//   LaunchPelrinWithApp when an app is to be opened, else LaunchPelrin; a
//   failure logs "Fail to launch pelrin!!".
// False when a command could not be delivered. Start-up thread.
bool HandOverAfterInstall();

}  // namespace tool

/*
 * Composes the product's command URIs from the installer configuration and delivers them. A
 * running product gets them as an IPC message; otherwise the product program is started with the
 * command on its command line. ReadHandoverInputs snapshots the global configuration into
 * HandoverInputs. The Build functions turn that snapshot into a URI, pulling JSON out of the
 * install-source text with ExtraInfoOf, ApkChannelOf and ReportInfoOf, and encoding each value
 * through AsIsQueryValue or UrlEncode. The Launch functions choose a command and pass it to
 * LaunchPelrinEx. HandOverAfterInstall picks the path after an install and may set the
 * configuration's exit code or launched_by_protocol.
 */
#include "tool/launch_pelrin.h"

#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/command_line.h"
#include "base/install_paths.h"
#include "base/launch.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/process_util.h"
#include "base/text_convert.h"
#include "base/url_encode.h"
#include "global_config/global_config.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_send.h"
#include "platform/json_input.h"

namespace tool {
namespace {

// The product program's versioned folder (MultiInst kind 100).
constexpr char kExtraInfoKey[] = "extra_info";
constexpr char kApkChannelKey[] = "apk_channel";
constexpr char kReportInfoKey[] = "report_info";
// Written under "source" in the extra info of both app commands.
constexpr char kInstallerSource[] = "installer";
// InstErrorCode 105: the product could not be handed the app to install.
constexpr std::int32_t kLaunchFailedExitCode = 105;
// pullup_type: 0 leaves the product alone after an install; 1 brings its
// window up; 2 and 3 start it silently, 3 also without its tray icon.
constexpr std::int32_t kPullupNone = 0;
constexpr std::int32_t kPullupShowWindow = 1;
constexpr std::int32_t kPullupSilent = 2;
constexpr std::int32_t kPullupNoTray = 3;

// Compact JSON text with the keys in the library's (byte) order. Text read
// from JSON is UTF-8 already; anything else is replaced rather than thrown.
std::string Compact(const nlohmann::json& value) {
  // Indent -1 means no newlines or indentation at all.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The install-source JSON as an object, or nothing (logged when it does not
// parse).
std::optional<nlohmann::json> ParseInstallSource(std::string_view text) {
  // An empty text means no install source and is not logged as a parse failure.
  if (text.empty()) return std::nullopt;
  try {
    nlohmann::json parsed = platform::ParseJson(text);
    // Valid JSON that is not an object, such as an array or a number, also gives nothing, without
    // a log line.
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
  } catch (const nlohmann::json::exception& e) {
    LogFormat("json parse fail, message: {}")(e.what());
    return std::nullopt;
  }
}

// Adds "source" (and, when given, "show_env_check") to the extra info; a
// value that is neither an object nor null keeps its form.
void AddExtraInfoKeys(nlohmann::json& extra, std::optional<bool> show_env_check) {
  try {
    // Both or neither: a failure leaves the copy, not the original.
    nlohmann::json updated = extra;
    // On null, operator[] turns the value into an object. On a string, number or array it throws a
    // type error, which is caught below, so the caller's value stays unchanged.
    updated["source"] = kInstallerSource;
    if (show_env_check) updated["show_env_check"] = *show_env_check;
    extra = std::move(updated);
  } catch (const nlohmann::json::exception& e) {
    LogFormat("json insert fail, message: {}")(e.what());
  }
}

// The silent flag of callAppAutoAdaptiveEnv: a silent pull-up, or an
// install for the engine or in app-install mode 1.
int SilentForAppProtocol(const HandoverInputs& in) {
  // Pull-up type 2 alone gives silent=1. Type 3 gives 0 unless one of the two control bits is set.
  const bool silent = in.pullup_type == kPullupSilent || (in.ctrl_flags & kCtrlInstallProductEngine) != 0 ||
                      (in.ctrl_flags & kCtrlShowAppInstallProgress) != 0;
  return silent ? 1 : 0;
}

// Characters that would end the value or add to the command: a key
// separator, the fragment, a second query, blanks (which split a command
// line) and control characters.
bool ChangesCommandStructure(unsigned char c) {
  // Bytes 0x80 and above pass, so UTF-8 text is kept as it is.
  return c == '&' || c == '#' || c == '?' || c == ' ' || c < 0x20 || c == 0x7F;
}

// Only pull-up type 1 shows the product's window. Types 0, 2, 3 and any other value start it with
// the silent option.
bool SilentDelivery(const HandoverInputs& in) { return in.pullup_type != kPullupShowWindow; }

}  // namespace

HandoverInputs ReadHandoverInputs() {
  const GlobalConfig& config = *g_global_config;
  const InstallSource source = config.SourceSnapshot();
  HandoverInputs in;
  // Each missing source field keeps HandoverInputs' default; for example, a source without a
  // channel id leaves 719.
  in.channel_id = source.channel_id.value_or(in.channel_id);
  in.app_id = source.app_id.value_or(std::string());
  in.app_type = source.app_type.value_or(in.app_type);
  in.client_type = source.client_type.value_or(in.client_type);
  in.pullup_type = source.pullup_type.value_or(in.pullup_type);
  in.app_pullup_type = source.app_pullup_type.value_or(in.app_pullup_type);
  in.enable_ai_starter = source.enable_ai_starter.value_or(in.enable_ai_starter);
  in.client_pseudo_protocol = source.client_pseudo_protocol.value_or(std::string());
  in.install_source_json = config.install_source_json;
  in.ctrl_flags = config.ctrl_flags;
  in.window_config = config.window_config;
  // Asked at the moment of the call, so it should be read before this run registers the product.
  in.product_was_installed = IsProductInstalled();
  in.flags = GetInstallerFlags();
  return in;
}

nlohmann::json ExtraInfoOf(std::string_view install_source_json) {
  const std::optional<nlohmann::json> source = ParseInstallSource(install_source_json);
  // Both this and the missing-key case return JSON null, which AddExtraInfoKeys later turns into
  // an object.
  if (!source) return nullptr;
  const auto it = source->find(kExtraInfoKey);
  return it == source->end() ? nlohmann::json() : *it;
}

std::string ApkChannelOf(std::string_view install_source_json) {
  const nlohmann::json extra = ExtraInfoOf(install_source_json);
  // Null extra info, which covers every parse failure, ends here without a second log line.
  if (!extra.is_object()) return std::string();
  const auto it = extra.find(kApkChannelKey);
  if (it == extra.end()) return std::string();
  try {
    // A number or other non-string under the key throws a type error and is logged; the result is
    // empty.
    return it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    LogFormat("json parse fail, message: {}")(e.what());
    return std::string();
  }
}

std::string ReportInfoOf(const InstallerFlags& flags, std::string_view install_source_json) {
  // Built through InstallerFlags' JSON conversion, so the result is the flags alone when the
  // source has no "report_info".
  nlohmann::json report = flags;
  const std::optional<nlohmann::json> source = ParseInstallSource(install_source_json);
  if (source) {
    const auto it = source->find(kReportInfoKey);
    if (it != source->end()) {
      try {
        // A JSON exception during the merge is logged, and whatever report holds at that point is
        // still returned.
        MergeJson(report, *it);
      } catch (const nlohmann::json::exception& e) {
        LogFormat("json parse fail, message: {}")(e.what());
      }
    }
  }
  return Compact(report);
}

std::string AsIsQueryValue(std::string_view key, const std::string& value) {
  // The first offending byte sends the whole value through UrlEncode. For example, "a&b=c" goes
  // out encoded, while "com.x.y" is kept as it is.
  for (const char c : value) {
    if (ChangesCommandStructure(static_cast<unsigned char>(c))) {
      LogFormat("{} encoded: its value would change the command: {}")(key, value);
      return UrlEncode(value);
    }
  }
  return value;
}

std::string BuildInstallAppProtocol(const HandoverInputs& in, bool show_env_check) {
  nlohmann::json extra = ExtraInfoOf(in.install_source_json);
  AddExtraInfoKeys(extra, show_env_check);
  const nlohmann::json flags = in.flags;
  // Here silent is fixed at 1 and report_info is the flags alone, not merged with the source's
  // report_info. fmt prints the bool is_new_install as "true" or "false".
  return fmt::format(
      "kivoral://app/installAndNoticeDownloader?qiv_downloader_channel_id={}&pkgname={}&game_type={}"
      "&apk_channel={}&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      in.channel_id, AsIsQueryValue("pkgname", in.app_id), in.app_type,
      AsIsQueryValue("apk_channel", ApkChannelOf(in.install_source_json)), in.client_type,
      UrlEncode(Compact(extra)), UrlEncode(Compact(flags)), !in.product_was_installed);
}

std::string BuildAppProtocol(const HandoverInputs& in) {
  nlohmann::json extra = ExtraInfoOf(in.install_source_json);
  // Without show_env_check, only "source" is added.
  AddExtraInfoKeys(extra, std::nullopt);
  return fmt::format(
      "kivoral://app/callAppAutoAdaptiveEnv?qiv_downloader_channel_id={}&pkgname={}&game_type={}"
      "&extra_info={}&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}"
      "&is_new_install={}",
      in.channel_id, AsIsQueryValue("pkgname", in.app_id), in.app_type, UrlEncode(Compact(extra)),
      UrlEncode(ReportInfoOf(in.flags, in.install_source_json)), SilentForAppProtocol(in), in.app_pullup_type,
      in.client_type, AsIsQueryValue("window_config", in.window_config), !in.product_was_installed);
}

std::string BuildWindowActiveProtocol(const HandoverInputs& in) {
  // silent is 0 only for pull-up type 1, and tray is 0 only for type 3. Type 3 therefore gives
  // silent=1&tray=0.
  return fmt::format(
      "kivoral://client/windowActive?qiv_downloader_channel_id={}&report_info={}&silent={}&client_type={}"
      "&tray={}&check_ai_starter={}",
      in.channel_id, UrlEncode(ReportInfoOf(in.flags, in.install_source_json)),
      in.pullup_type == kPullupShowWindow ? 0 : 1, in.client_type, in.pullup_type == kPullupNoTray ? 0 : 1,
      in.enable_ai_starter);
}

WString BuildProductCommandLine(const std::string& protocol, bool silent) {
  // The map orders the options by key: from, pseudo-protocol, then silent, which gets an empty
  // value.
  std::map<std::string, std::string> options{{"from", kLaunchedFromInstaller}, {"pseudo-protocol", protocol}};
  if (silent) options.emplace("silent", std::string());
  return BuildCommandLine(options);
}

nlohmann::json GetExtraInfo() { return ExtraInfoOf(g_global_config->install_source_json); }

std::string GetApkChannel() { return ApkChannelOf(g_global_config->install_source_json); }

std::string GetReportInfo() { return ReportInfoOf(GetInstallerFlags(), g_global_config->install_source_json); }

bool LaunchPelrinEx(const std::string& protocol, bool silent) {
  LogFormat("LaunchPelrinEx:{}")(protocol);
  // A non-zero id means a process of that name is running, so the command is first offered over
  // IPC.
  if (GetProcessIdByName(WString(kProductProgramName)) != 0) {
    auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kDAdUzorodo, ipc::kMsgLaunchProtocol,
                                                   nlohmann::json{{"content", protocol}}, true);
    // The product runs as the desktop user, not elevated, and so receives
    // in its own scope; the messaging layer's rule for this target sends
    // where it has joined. A fixed global scope would miss it and start a
    // second product every time.
    if (IpcSend(packet, std::nullopt)) return true;
    // A failed send falls through to starting the program, the same path taken when none is
    // running.
    LogFormat("ipc pseudo protocol fail, protocol_string: {}")(protocol);
  }
  const WString folder = MultiInst::Instance().GetComponentPath(ComponentKind::kProductAlias, false);
  const WString program = base::JoinPath(folder, kProductProgramName);
  // The product's folder is also the working directory. A non-zero result is the launch error.
  const std::uint32_t error = ShellExecuteForDesktopUser(program, BuildProductCommandLine(protocol, silent), folder);
  if (error != 0) {
    LogFormat("execute pelrin fail, error_code: {}, protocol_string: {}")(error, protocol);
    return false;
  }
  return true;
}

bool LaunchPelrinInstallApp(bool show_env_check) {
  const HandoverInputs in = ReadHandoverInputs();
  const std::string protocol = BuildInstallAppProtocol(in, show_env_check);
  LogFormat("send install app protocol {}")(protocol);
  return LaunchPelrinEx(protocol, SilentDelivery(in));
}

bool LaunchPelrinInstallAppOrLaunchApp(bool show_env_check) {
  // Only an install driven by the SDK (value 1) skips building the install-app command.
  if (g_global_config->install_by_sdk != 1) return LaunchPelrinInstallApp(show_env_check);
  const HandoverInputs in = ReadHandoverInputs();
  // Set before sending, so HandOverAfterInstall sends nothing more even if this delivery fails.
  g_global_config->launched_by_protocol = true;
  return LaunchPelrinEx(in.client_pseudo_protocol, SilentDelivery(in));
}

bool LaunchPelrinWithApp(std::string& protocol) {
  const HandoverInputs in = ReadHandoverInputs();
  // Assigned before delivery, so the caller holds the command even when delivery fails.
  protocol = BuildAppProtocol(in);
  return LaunchPelrinEx(protocol, SilentDelivery(in));
}

bool LaunchPelrin(std::string& protocol) {
  const HandoverInputs in = ReadHandoverInputs();
  protocol = BuildWindowActiveProtocol(in);
  LogFormat("LaunchPelrin:{}")(protocol);
  return LaunchPelrinEx(protocol, SilentDelivery(in));
}

bool HandOverAfterInstall() {
  GlobalConfig& config = *g_global_config;
  if (ShouldInstallApp() && (config.ctrl_flags & kCtrlShowAppInstallProgress) != 0) {
    // Control bit kCtrlCheckEnvironment decides whether the install command carries
    // show_env_check.
    if (LaunchPelrinInstallAppOrLaunchApp((config.ctrl_flags & kCtrlCheckEnvironment) != 0)) return true;
    LogFormat("LaunchPelrinInstallAppOrLaunchApp fail!!")();
    // Only this branch records an exit code. A failure in the later pull-up path is logged only.
    config.exit_code = kLaunchFailedExitCode;
    return false;
  }
  const HandoverInputs in = ReadHandoverInputs();
  // Returns true when no pull-up is wanted, or when an SDK command already went out.
  if (in.pullup_type == kPullupNone || config.launched_by_protocol) return true;
  std::string protocol = in.client_pseudo_protocol;
  bool ok = false;
  // A command supplied by the install source takes precedence over both built commands, and it is
  // sent unchanged.
  if (!protocol.empty()) {
    ok = LaunchPelrinEx(protocol, SilentDelivery(in));
  } else if (ShouldInstallApp()) {
    ok = LaunchPelrinWithApp(protocol);
  } else {
    ok = LaunchPelrin(protocol);
  }
  if (!ok) LogFormat("Fail to launch pelrin!!")();
  return ok;
}

}  // namespace tool

/*
 * Keeps the saved state of an install to be continued after a restart. That state is a task.json
 * in the data folder's continue_install_task folder and a HKCU Run value that starts the launcher
 * at logon. The "auto_continue_install" event is sent for saves, successful reads and removals. A
 * save is refused once count reaches kMaxTaskCount. A read returns nothing on a missing or
 * malformed file. Removal deletes the Run value before it looks for the file, so the logon entry
 * goes even when no file is left.
 */
#include "tool/continue_install_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <system_error>

#include "base/command_line.h"
#include "base/event_sink.h"
#include "base/exe_path.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "platform/paths.h"
#include "platform/json_input.h"
#include "platform/no_follow_file.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char16_t kRunValueName[] = u"PelrinInstaller";
constexpr char16_t kTaskFolderName[] = u"continue_install_task";
constexpr char16_t kTaskFileName[] = u"task.json";
// Far beyond any saved task; a larger file is not ours.
constexpr std::uint64_t kMaxTaskFileBytes = 1 << 20;
constexpr char16_t kLauncherName[] = u"PelrinLauncher.exe";
// Windows error codes of a failed removal.
constexpr int32_t kErrorFileNotFound = 2;
constexpr int32_t kErrorAccessDenied = 5;

// Adds a backslash only when base is non-empty and lacks one: C:\P and x.exe give C:\P\x.exe,
// while an empty base gives just the name.
WString JoinWindows(WStringView base, WStringView name) {
  WString joined(base);
  if (!joined.empty() && joined.back() != u'\\') joined += u'\\';
  joined += name;
  return joined;
}

// The host folder behind the data folder, when it exists.
std::optional<fs::path> ExistingDataFolder(bool ensure) {
  // The result is used only when the data path maps to a host path that is an existing directory;
  // an error from the directory check also counts as missing.
  const auto host = platform::ToHostPath(MultiInst::Instance().GetDataPath(ensure));
  std::error_code ec;
  if (!host || !fs::is_directory(*host, ec)) return std::nullopt;
  return host;
}

}  // namespace

void from_json(const nlohmann::json& j, ContinueInstallTaskInfo& task) {
  // at() throws when any of the four keys is missing, so such a file does not read.
  task.count = platform::JsonInteger<int32_t>(j.at("count"));
  j.at("display_name").get_to(task.display_name);
  j.at("installer_param").get_to(task.installer_param);
  task.timestamp = platform::JsonInteger<uint32_t>(j.at("timestamp"));
}

void to_json(nlohmann::json& j, const ContinueInstallTaskInfo& task) {
  j = nlohmann::json{{"count", task.count},
                     {"display_name", task.display_name},
                     {"installer_param", task.installer_param},
                     {"timestamp", task.timestamp}};
}

namespace auto_continue {

void report(int32_t action, int32_t result, const std::string& from_source, int32_t count, int32_t extra_code) {
  std::string pkgname;
  try {
    // from_source is itself JSON text; text that does not parse, or lacks a string app_id, leaves
    // pkgname empty and the event is still sent.
    pkgname = platform::ParseJson(from_source).at("app_id").get<std::string>();
  } catch (const std::exception& e) {
    LogFormat("auto continue install. report. parse json failed e:{}")(e.what());
  }
  base::ReportEvent(
      "auto_continue_install", {{"action", std::to_string(action)},
                                {"proc_name", WideToUtf8(GetExeStem())},
                                {"result", std::to_string(result)},
                                {"from_source", from_source},
                                {"count", std::to_string(count)},
                                {"pkgname", pkgname},
                                {"extra_code", std::to_string(extra_code)}});
}

}  // namespace auto_continue

bool SaveContinueInstallTaskInfo(const ContinueInstallTaskInfo& task) {
  using namespace auto_continue;
  // Counts 0, 1 and 2 are saved; 3 or more is refused, yet reported with kSaveDone.
  if (task.count >= kMaxTaskCount) {
    LogFormat("save continue install task limit! {} {}")(task.count, kMaxTaskCount);
    // The refusal is the task's normal end, so it counts as done.
    report(kActionSave, kSaveDone, task.installer_param, task.count, 0);
    return false;
  }
  try {
    // The throwing forms of exists and create_directory below are what raise the filesystem_error
    // caught at the end.
    const auto data = ExistingDataFolder(true);
    if (!data) {
      LogFormat("data dir not exist")();
      report(kActionSave, kSaveNoDataFolder, task.installer_param, task.count, 0);
      return false;
    }
    const fs::path folder = *data / kTaskFolderName;
    if (!fs::exists(folder)) fs::create_directory(folder);
    const fs::path file = folder / kTaskFileName;
    // O_TRUNC replaces any earlier task in full; a failed open returns before any event is sent.
    const int out = platform::OpenRegularNoFollow(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
      LogFormat("file save fail {}")(WideToAnsi(platform::ToWindowsPath(file)));
      return false;
    }
    const bool written = platform::WriteAllToFd(
        out, nlohmann::json(task).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The descriptor is closed whether or not the write succeeded, and a failed close also makes
    // the save return false.
    const bool closed = ::close(out) == 0;
    LogFormat("save task info {}")(WideToUtf8(platform::ToWindowsPath(file)));
    // The event says the save ran; the result says whether every byte
    // reached the file (a full disk shows only here).
    report(kActionSave, kSaveDone, task.installer_param, task.count, 0);
    return written && closed;
  } catch (const fs::filesystem_error&) {
    report(kActionSave, kSaveFileSystemError, task.installer_param, task.count, 0);
    return false;
  }
}

std::optional<ContinueInstallTaskInfo> TryGetContinueInstallTaskInfo() {
  const auto data = ExistingDataFolder(false);
  if (!data) return std::nullopt;
  const std::optional<std::string> text =
      platform::ReadFileNoFollow(*data / kTaskFolderName / kTaskFileName, kMaxTaskFileBytes);
  // A file that does not read returns nothing here, with no log line and no event.
  if (!text) return std::nullopt;
  ContinueInstallTaskInfo task;
  try {
    // A malformed file or a missing key is logged and yields nothing; only a successful read sends
    // the event, with result 1.
    task = platform::ParseJson(*text).get<ContinueInstallTaskInfo>();
  } catch (const nlohmann::json::exception& e) {
    LogFormat("try get task info. parse json failed e:{}")(e.what());
    return std::nullopt;
  }
  auto_continue::report(auto_continue::kActionRead, 1, task.installer_param, task.count, 0);
  return task;
}

void RemoveContinueInstallTask(const std::string& from_source, int32_t count, int32_t extra_code) {
  // The Run value goes first, so the logon entry is removed even when the data folder or the file
  // is missing.
  RegDeleteValues(kRunKey, {WStringView(kRunValueName)});
  const auto data = ExistingDataFolder(false);
  if (!data) {
    LogFormat("data dir not exist")();
    return;
  }
  const fs::path file = *data / kTaskFolderName / kTaskFileName;
  std::error_code ec;
  // A missing file returns without an event, so the caller's arguments are dropped.
  if (!fs::exists(file, ec)) {
    LogFormat("task file not exist")();
    return;
  }
  int32_t code = 0;
  if (!fs::remove(file, ec)) {
    // Permission denied is reported as 5. Any other failure, including a file that went away
    // between the check and the removal, is reported as 2, and success as 0.
    code = ec == std::errc::permission_denied ? kErrorAccessDenied : kErrorFileNotFound;
  }
  LogFormat("remove continue install task file. path {} code {}")(WideToUtf8(platform::ToWindowsPath(file)), code);
  auto_continue::report(auto_continue::kActionRemoved, code, from_source, count, extra_code);
}

bool SetInstallerAutoStart() {
  const WString launcher =
      JoinWindows(MultiInst::Instance().GetComponentDir(ComponentKind::kProduct, false), kLauncherName);
  const WString arguments = BuildCommandLine(std::map<std::string, std::string>{
      {"auto-continue-install", "1"}, {"from", "9"}, {"launch-proc-name", "PelrinInstaller.exe"}});
  // The launcher path is quoted so that a folder containing spaces stays one argument ahead of the
  // options.
  const WString text = u"\"" + launcher + u"\" " + arguments;
  // Written under HKEY_CURRENT_USER, so the entry belongs to the current user's logon.
  return RegWriteString(HKEY_CURRENT_USER, kRunKey, kRunValueName, text);
}

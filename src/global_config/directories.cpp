/*
 * Chooses the disk and folders for the install and fills GlobalConfig's install layout.
 * InitDefaultDirectory either asks the disk recommendation lookups (GetSuitableDisk, which also
 * sends a disk report) or takes the best entry of the disk list. UpdateDiskInfoList fills that
 * list by loading the app info first, for its required space, and then sorting the disks.
 * Command-line folders are normalised, checked and created when missing, and fall back to the
 * layout's defaults when they prove unusable.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/install_layout.h"
#include "base/install_paths.h"
#include "base/event_sink.h"
#include "base/report_catalogue.h"
#include "base/logger.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "platform/paths.h"
#include "platform/json_input.h"

namespace {

// Strategy of a requested drive that the disk choice found among its drives.
constexpr int32_t kRequestedDriveFound = 10;

bool IsAsciiLetter(WChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

WChar ToUpperAscii(WChar c) { return (c >= u'a' && c <= u'z') ? static_cast<WChar>(c - u'a' + u'A') : c; }

std::string LetterText(WChar letter) { return WideToAnsi(WString(1, letter)); }

}  // namespace

WString NormalizeDirectory(WStringView directory) {
  if (directory.empty()) return WString();
  // Strips trailing separators: "D:\Games\" gives "D:\Games", while "D:\" gives "D:", which gets
  // its backslash back so it stays a drive root.
  WString result = NormalizePath(directory);
  while (!result.empty() && (result.back() == u'\\' || result.back() == u'/')) result.pop_back();
  if (!result.empty() && result.back() == u':') result += u'\\';
  return result;
}

bool IsUsableDirectory(WStringView path) {
  if (path.empty()) return false;
  // Only "X:\" or "X:/" paths and network paths whose third character is no separator pass;
  // relative paths are refused.
  const bool drive_absolute =
      path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
  const bool network = path.size() > 2 && (path[0] == u'\\' || path[0] == u'/') &&
                       (path[1] == u'\\' || path[1] == u'/') && path[2] != u'\\' && path[2] != u'/';
  if (!drive_absolute && !network) return false;

  const auto host = platform::ToHostPath(path);
  if (!host) return false;
  std::error_code ec;
  // symlink_status detects anything already there, links included, without following the link.
  const auto status = std::filesystem::symlink_status(*host, ec);
  if (!ec && std::filesystem::exists(status)) {
    // A file standing where the folder should be is no folder to install
    // into; a link counts when it leads to a folder.
    return std::filesystem::is_directory(*host, ec);
  }
  // A missing folder is created along with its parents; if creation fails, the path is unusable.
  std::filesystem::create_directories(*host, ec);
  return !ec && std::filesystem::is_directory(*host, ec);
}

WString ChooseDirectory(WStringView directory, const WString& fallback) {
  const WString candidate = NormalizeDirectory(directory);
  return IsUsableDirectory(candidate) ? candidate : fallback;
}

// ext_info holds JSON as a string, so it is parsed a second time; any exception raised while
// reading gives the default.
uint64_t GetRequiredDiskSpace(const std::string& app_info_json) {
  try {
    const nlohmann::json app = platform::ParseJson(app_info_json);
    const nlohmann::json ext_text = app.value("ext_info", nlohmann::json());
    if (ext_text.is_null()) return kDefaultRequiredDiskBytes;
    const nlohmann::json ext = platform::ParseJson(ext_text.get<std::string>());
    const auto it = ext.find("disk_space_required");
    if (it == ext.end() || it->is_null()) return kDefaultRequiredDiskBytes;
    return platform::JsonInteger<uint64_t>(*it);
  } catch (const std::exception&) {
    return kDefaultRequiredDiskBytes;
  }
}

// Sorts disks with enough space first, then SSDs, then non-USB disks, then the most free space. An
// enough non-SSD disk comes before an SSD that lacks space.
bool CompareDiskInfo(const DiskInfo& a, const DiskInfo& b) {
  if (a.enough != b.enough) return a.enough;
  if (a.ssd != b.ssd) return a.ssd;
  if (a.usb != b.usb) return !a.usb;
  return a.free > b.free;
}

std::string FormatDiskInfo(const DiskInfo& d) {
  const auto yn = [](bool v) { return v ? "Y" : "N"; };
  return fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", WideToUtf8(d.root),
                     d.total, d.free, yn(d.system), yn(d.ssd), yn(d.usb), yn(d.enough));
}

std::string FormatDiskInfoList(const std::vector<DiskInfo>& list) {
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += " | ";
    text += FormatDiskInfo(list[i]);
  }
  return text;
}

void GlobalConfig::UpdateDiskInfoList() {
  (void)LoadAppInfo();
  RefreshDiskInfoList();
}

bool GlobalConfig::LoadAppInfo() {
  // Only a non-empty app info is kept, so an empty answer is looked up again on the next call.
  if (!app_info_json.Get().empty()) return true;
  const std::string app_id = SourceSnapshot().app_id.value_or("");
  // A missing lookup, or one that returns nothing, leaves the info empty, and the required space
  // then falls back to the default.
  const std::string info = lookups_.app_info ? lookups_.app_info(app_id).value_or("") : std::string();
  required_disk_space = GetRequiredDiskSpace(info);
  app_info_json.Set(info);
  return !info.empty();
}

void GlobalConfig::RefreshDiskInfoList() {
  std::vector<DiskInfo> list =
      lookups_.disk_info_list ? lookups_.disk_info_list(required_disk_space) : std::vector<DiskInfo>();
  // After sorting, the front entry is the preferred disk, which InitDefaultDirectory uses.
  std::sort(list.begin(), list.end(), CompareDiskInfo);
  disk_list.Set(std::move(list));
}

std::pair<WChar, WChar> GlobalConfig::GetSuitableDisk() {
  base::EventParams report;
  std::pair<WChar, WChar> result;
  if (!cmd_install_directory.empty()) {
    // The first character of the command-line folder is taken as the drive letter, upper-cased.
    const WChar requested_letter = ToUpperAscii(cmd_install_directory[0]);
    const DiskChoicePair pair =
        lookups_.recommended_disk_for ? lookups_.recommended_disk_for(requested_letter) : DiskChoicePair();
    const DiskChoice& rec = pair.recommended;
    const DiskChoice& req = pair.requested;
    // The requested drive is used only when the lookup found it (strategy 10); otherwise the
    // recommended drive is used.
    const WChar use = req.strategy == kRequestedDriveFound ? req.letter : rec.letter;
    report["disk_type"] = std::to_string(rec.disk_type);
    report["disk_id"] = LetterText(rec.letter);
    report["disk_strategy"] = std::to_string(rec.strategy);
    report["disk_free_size"] = std::to_string(rec.free_mib);
    report["disk_type_actual"] = std::to_string(req.disk_type);
    report["disk_id_actual"] = LetterText(req.letter);
    report["disk_free_size_actual"] = std::to_string(req.free_mib);
    report["cmd_line_install_directory"] = WideToUtf8(cmd_install_directory);
    LogFormat("GetSuitableDisk expected disk:{} strategy:{} ssd_type:{} actual: disk:{} ssd_type:{} path:{}")(
        LetterText(rec.letter), rec.strategy, rec.disk_type, LetterText(req.letter), req.disk_type,
        WideToUtf8(cmd_install_directory));
    // first is the drive to install on, second the recommended one.
    result = {use, rec.letter};
  } else {
    const DiskChoice choice = lookups_.recommended_disk ? lookups_.recommended_disk() : DiskChoice();
    LogFormat("GetSuitableDisk disk:{} strategy:{} ssd_type:{}")(LetterText(choice.letter), choice.strategy,
                                                                 choice.disk_type);
    report["disk_type"] = std::to_string(choice.disk_type);
    report["disk_id"] = LetterText(choice.letter);
    report["disk_strategy"] = std::to_string(choice.strategy);
    report["disk_free_size"] = std::to_string(choice.free_mib);
    result = {choice.letter, choice.letter};
  }
  // The report is sent on both paths, with the "_actual" fields only when a folder was requested.
  base::Catalogue()->ReportDiskConfirm(report);
  return result;
}

void GlobalConfig::InitDefaultDirectory() {
  WChar letter = u'C';
  // An SDK-driven install or a requested folder goes through the recommendation; otherwise the
  // best listed disk is used, and C stays the drive when the list is empty.
  if (install_by_sdk != 0 || !cmd_install_directory.empty()) {
    letter = GetSuitableDisk().first;
  } else {
    UpdateDiskInfoList();
    const std::vector<DiskInfo> disks = disk_list.Get();
    if (!disks.empty() && !disks.front().root.empty()) {
      letter = disks.front().root[0];
      chosen_disk_root.Set(disks.front().root);
    }
    LogFormat("[DiskInfoList]: {}")(FormatDiskInfoList(disks));
  }

  base::InstallLayout layout = base::DefaultInstallLayout(letter);
  if (!cmd_download_directory.empty()) {
    // A usable command-line download folder replaces the default component folder.
    layout.component_dir = ChooseDirectory(cmd_download_directory, layout.component_dir);
  }
  if (!cmd_install_directory.empty()) {
    layout.install_dir = ChooseDirectory(cmd_install_directory, layout.install_dir);
    // The download folder of the command line gives way to the data folder's.
    if (install_path_given) layout = base::InstallLayoutBeside(layout.install_dir);
  }
  install_layout.Set(std::move(layout));
}

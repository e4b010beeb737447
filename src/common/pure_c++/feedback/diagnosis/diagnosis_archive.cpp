/*
 * Builds the diagnosis archive. GenerateZip makes a private working folder beside the archive and
 * fills it with a process snapshot, system information, exported event logs and copies of log
 * files from component, temporary and profile folders. It then packs the folder's top-level
 * regular files into a 7z archive and removes the folder. Each copy is named by a label prefix
 * plus its own name, so equally named files from different places stay apart in the flat folder.
 * The copy helpers refuse links along the way and skip what they cannot read, so a missing source
 * adds nothing and stops nothing.
 */
#include "common/pure_c++/feedback/diagnosis/diagnosis_archive.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/install_paths.h"
#include "base/known_folder.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "common/pure_c++/feedback/diagnosis/system_info_log.h"
#include "common/pure_c++/feedback/diagnosis/usage_snapshot.h"
#include "platform/event_log.h"
#include "platform/known_folders.h"
#include "platform/link_walk.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/process_counters.h"
#include "platform/seven_zip.h"

namespace diagnosis {
namespace {

namespace fs = std::filesystem;

// mkdtemp needs the name to end in exactly six X's, which it replaces with random characters while
// creating the folder with owner-only access.
constexpr char kWorkFolderPattern[] = "PelrinDiagnosis-XXXXXX";
// Three days of Application and System events are exported.
constexpr std::uint32_t kEventLogHours = 72;

// Log-name filter: a name is a log when it
//   ends with ".log" or ".xlog",
//   or begins with "logcatd", "tombstone" or "context_menu".
constexpr std::array<const char*, 2> kLogSuffixes = {".log", ".xlog"};
// Matched against the file name only and case-sensitively, so "app.LOG" is not a log.
constexpr std::array<const char*, 3> kLogPrefixes = {"logcatd", "tombstone", "context_menu"};

// Box-folder filter: ".log" anywhere, or ending with ".xml".
constexpr char kBoxLogMark[] = ".log";
// So "a.log.1" and "trace.logx" are taken, as is "settings.xml".
constexpr char kBoxXmlSuffix[] = ".xml";

// The files of the installer's temporary folder T, in order: {label, file};
// a row whose file is empty copies everything under T whose name begins
// with the prefix instead.
struct TempRow {
  // Put before each copied name in the working folder.
  const char16_t* label;
  const char16_t* file;
  // Used only when file is null; compared as a UTF-16 prefix of each name.
  const char16_t* prefix;
};
// Several rows share a label, such as the three "[temp-cef]" files; their differing names keep the
// copies apart. A row whose file is absent contributes nothing.
constexpr TempRow kTempRows[] = {
    {u"[temp-uninstall]", u"uninstall.log", nullptr},
    {u"[temp-launcher]", u"launcher.log", nullptr},
    {u"[temp-install]", u"kivoral_install.log", nullptr},
    {u"[temp-dxdiag]", u"KivoralStore_dxdiag.log", nullptr},
    {u"[temp-PC_QIV_SDK]", nullptr, u"PC_QIV_SDK"},
    {u"[temp-vfs]", u"KivoralVfs.exe.log", nullptr},
    {u"[temp-win10menu]", u"context_menu_ext.dll.log", nullptr},
    {u"[temp-win11menu]", u"VAvidContextMenu.dll.log", nullptr},
    {u"[temp-silent_process]", u"silent_process.log", nullptr},
    {u"[temp-cef]", u"CEF_Kivoral.log", nullptr},
    {u"[temp-cef]", u"CEF_KivoralStore.log", nullptr},
    {u"[temp-cef]", u"CEF_KivoralAiAssistant.log", nullptr},
    {u"[temp-aiassistant]", u"KivoralAiAssistant.log", nullptr},
    {u"[temp-aiassistant]", u"KivoralAiAssistant.bak.log", nullptr},
    {u"[temp-knowledgebase]", u"knowledgebase.log", nullptr},
    {u"[temp-KnowledgebaseReportSdk]", u"KnowledgebaseReportSdk.log", nullptr},
    {u"[temp-knowledgebase_build]", u"knowledgebase_build.log", nullptr},
    {u"[temp-remote_opengl]", u"remote_opengl_server.log", nullptr},
    {u"[temp-VarevaRodAdadide]", u"VarevaRodAdadide.log", nullptr},
    {u"[temp]", u"system_top.log", nullptr},
    {u"[temp-hpatchz]", u"hpatchz.log", nullptr},
    {u"[temp-aisdk-starter]", u"ai_sdk_Pelrin.log", nullptr},
    {u"[temp-aisdk-store]", u"ai_sdk_KivoralStore.log", nullptr},
    {u"[temp-ai-agent]", u"ai_agent.log", nullptr},
    {u"[temp-aistarter]", u"Pelrin.log", nullptr},
    {u"[temp-gateway]", u"PelrinHost.log", nullptr},
    {u"[temp-gateway]", u"PelrinHost.bak.log", nullptr},
    {u"[temp-gateway-error]", u"PelrinHost_std_error.log", nullptr},
    {u"[temp-netsdk]", nullptr, u"netsdk-"},
};

// An empty Windows path means the folder is unknown, so nothing is gathered for it.
std::optional<fs::path> Host(WStringView windows_path) {
  if (windows_path.empty()) return std::nullopt;
  return platform::ToHostPath(windows_path);
}

std::string Label(WStringView label) { return WideToUtf8(label); }

// fmt::runtime because the pattern comes from a table at run time; "[setup-{}]" with "net" gives
// "[setup-net]".
std::string FormatLabel(const char* pattern, const std::string& name) {
  return fmt::format(fmt::runtime(pattern), name);
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A link is never copied nor walked: the installer may run as root over
// folders that other users can write, and a planted link would pack any file
// of the machine into an archive that leaves it.
bool IsLink(const fs::directory_entry& entry) {
  // An entry whose type cannot be read counts as a link and is skipped.
  std::error_code ec;
  return entry.is_symlink(ec) || ec;
}

// A folder itself, not a link to one: the only kind that is walked.
bool IsRealFolder(const fs::path& path) {
  // symlink_status does not follow a final link, so a link to a folder is not a folder here; an
  // absent path or an error is not one either.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The direct sub-folders of `dir` whose names are versions.
std::vector<fs::path> VersionFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!IsRealFolder(dir)) return out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsRealFolder(it->path()) && IsVersionFolderName(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

void CopyEntry(const std::string& label, const fs::directory_entry& entry, const fs::path& destination,
               const NameFilter& filter) {
  const std::string name = entry.path().filename().string();
  if (IsLink(entry) || !filter(name)) return;
  std::error_code ec;
  // The error is dropped: a file that cannot be copied, or whose labelled name already exists,
  // does not stop the gathering.
  fs::copy(entry.path(), destination / (label + name), ec);
}

void GatherComponentLogs(const fs::path& w) {
  MultiInst& inst = MultiInst::Instance();
  std::error_code ec;
  // [setup-<folder>]: the "logs" of every folder below the component folder.
  if (auto data = Host(inst.GetDataPath(false))) {
    const fs::path components = *data / "Component";
    // A default iterator equals end, so when the component folder is absent or a link the loop
    // runs zero times.
    fs::recursive_directory_iterator it;
    if (IsRealFolder(components)) it = fs::recursive_directory_iterator(components, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (!IsRealFolder(it->path())) continue;
      // Every real folder at any depth has its own "logs" copied under that folder's name, so
      // equally named folders at different depths share a label.
      CopyLogs(Utf8ToWide(FormatLabel("[setup-{}]", it->path().filename().string())), it->path() / "logs", w);
    }
  }
  // Kept for the render and driver logs below, which are gathered from the product's version
  // folders only.
  const auto product_dir = Host(inst.GetComponentDir(ComponentKind::kProduct, false));
  struct VersionedLogs {
    ComponentType kind;
    const char* label;
  };
  for (const VersionedLogs row : {VersionedLogs{ComponentKind::kProduct, "[pelrin-{}]"},
                                  VersionedLogs{ComponentKind::kAiBemmo, "[aibemmo-{}]"},
                                  VersionedLogs{ComponentKind::kSkyvane, "[Skyvane-{}]"}}) {
    const auto dir = Host(inst.GetComponentDir(row.kind, false));
    if (!dir) continue;
    for (const auto& version : VersionFolders(*dir)) {
      std::error_code exists_ec;
      // A version without a "logs" entry is skipped entirely, its report log included.
      if (!fs::exists(fs::symlink_status(version / "logs", exists_ec))) continue;
      const WString label = Utf8ToWide(FormatLabel(row.label, version.filename().string()));
      CopyLogs(label, version / "logs", w);
      // Only product versions add the report file, which CopyLogs copies as a single file if it
      // passes the log-name filter.
      if (row.kind == ComponentKind::kProduct) CopyLogs(label, version / "virelo_report.log", w);
    }
  }
  if (product_dir) {
    for (const auto& version : VersionFolders(*product_dir)) {
      const WString label = Utf8ToWide(FormatLabel("[ozt-{}]", version.filename().string()));
      CopyLogs(label, version / "render", w);
      std::error_code it_ec;
      // Only the version folder's top level is read here; a linked file found this way is still
      // refused by CopyLogs.
      for (fs::directory_iterator it(version, it_ec), end; !it_ec && it != end; it.increment(it_ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const std::string plain = it->path().filename().string();
        if ((plain.rfind("ozt", 0) == 0 || plain.rfind("kivoral_drv", 0) == 0) && EndsWith(plain, ".log")) {
          CopyLogs(label, it->path(), w);
        }
      }
    }
  }
  const auto app_dir = Host(inst.GetAppDir());
  if (app_dir && IsRealFolder(*app_dir)) {
    std::error_code it_ec;
    for (fs::directory_iterator it(*app_dir, it_ec), end; !it_ec && it != end; it.increment(it_ec)) {
      std::error_code type_ec;
      // Names beginning "logcatd" also pass IsLogName's prefix test, so they are copied whatever
      // their extension.
      if (it->is_regular_file(type_ec) && it->path().filename().string().rfind("logcatd", 0) == 0) {
        CopyLogs(u"[ozt_android]", it->path(), w);
      }
    }
  }
  if (auto box = Host(inst.GetComponentPath(ComponentKind::kEngineBox, false))) CopyLogs(u"[drell]", *box / "logs", w);
  // The fallback is USERPROFILE or an empty text when it is unset; an empty result makes Host give
  // nothing, and the box folder is skipped.
  const WString profile = GetKnownFolderPathOr(platform::CSIDL_PROFILE, Utf8ToWide(std::getenv("USERPROFILE") ? std::getenv("USERPROFILE") : ""));
  // IsBoxFolderName replaces the log-name filter here, so xml files are taken as well.
  if (auto home = Host(profile)) CopyLogs(u"[drellsvc]", *home / ".KivoralBox", w, &IsBoxFolderName);
  if (auto image = Host(inst.GetComponentDir(ComponentKind::kImage, false))) CopyLogs(u"[image]", *image / "logs", w);
  if (app_dir) CopyLogs(u"[ozt]", *app_dir / "logs", w);
}

void GatherTempLogs(const fs::path& w) {
  MultiInst& inst = MultiInst::Instance();
  const auto temp = Host(inst.GetTempDir(TempFolder::kProduct));
  const auto user_temp = Host(platform::GetTempPath());
  if (temp) {
    for (const auto& row : kTempRows) {
      if (row.file != nullptr) {
        CopyLogs(row.label, *temp / fs::path(WideToUtf8(row.file)), w);
      } else {
        // Walks the whole temporary folder recursively, keeping only names that start with the
        // row's prefix.
        CopyLogs(row.label, *temp, w, WString(row.prefix));
      }
    }
  }
  if (user_temp) CopyLogs(u"[temp-pelrin-install]", *user_temp / "Velmora" / "Pelrin" / "pelrin_install.log", w);
  // The recursive variant keeps each file's subpath in its copied name, so equally named logs in
  // different subfolders stay apart.
  if (temp) CopyLogsRecursive(u"[temp-pelrin-logs]", *temp / "logs", w);
  if (user_temp) CopyLogs(u"[render]", *user_temp / "AndroidEmulator", w);
  if (auto data = Host(inst.GetDataPath(false))) CopyLogs(u"[rovix]", *data / "rovix_data" / "log", w);
  if (user_temp) CopyLogs(u"[cloud_sdk]", *user_temp / "trova_cgsdk", w);
  if (auto menu = Host(inst.GetAppDataDir(AppDataFolder::kContextMenu, true))) CopyLogs(u"[context_menu]", *menu, w);
}

void ExportEventLogs(const fs::path& w) {
  for (const char* channel : {"Application", "System"}) {
    // Each channel goes to its own file, such as "System.evtx".
    const platform::WinError rc = platform::ExportEventLog(channel, kEventLogHours, w / (std::string(channel) + ".evtx"));
    // A machine without a journal has no such source; that is no failure.
    if (rc != platform::ERROR_SUCCESS && rc != platform::ERROR_FILE_NOT_FOUND) {
      // A failed export is only printed to standard output and does not stop the gathering.
      std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(rc));
    }
  }
}

}  // namespace

// "a.log", "b.xlog" and "tombstone_01" are logs; "a.log.1" and "readme.txt" are not.
bool IsLogName(const std::string& name) {
  for (const char* suffix : kLogSuffixes) {
    if (EndsWith(name, suffix)) return true;
  }
  for (const char* prefix : kLogPrefixes) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool IsBoxFolderName(const std::string& name) {
  return name.find(kBoxLogMark) != std::string::npos || EndsWith(name, kBoxXmlSuffix);
}

bool IsVersionFolderName(const std::string& name) {
  // Built on the first call only; if construction throws, the pattern stays empty and every name
  // is rejected instead of the exception escaping.
  static const std::optional<std::regex> pattern = []() -> std::optional<std::regex> {
    try {
      return std::regex(R"(\d+(\.\d+){3})", std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return std::nullopt;
    }
  }();
  return pattern && std::regex_match(name, *pattern);
}

void CopyLogs(WStringView label, const fs::path& source, const fs::path& destination, const NameFilter& filter) {
  // A link anywhere on the way to a source, not only at its end, would
  // bring another folder's files in just the same.
  if (platform::ReachedThroughLink(source)) return;
  const std::string prefix = Label(label);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(source, ec);
  // A missing or unreadable source gives nothing.
  if (ec || !fs::exists(status)) return;
  // A single file is still filtered by name, so a named source that fails the filter is not
  // copied.
  if (fs::is_regular_file(status)) {
    CopyEntry(prefix, fs::directory_entry(source, ec), destination, filter);
    return;
  }
  if (!fs::is_directory(status)) return;
  // The default options leave linked folders unentered, and CopyEntry skips every link entry met
  // in the walk.
  fs::recursive_directory_iterator it(source, ec);
  if (ec) return;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    CopyEntry(prefix, *it, destination, filter);
    if (ec) break;
  }
}

void CopyLogs(WStringView label, const fs::path& source, const fs::path& destination) {
  CopyLogs(label, source, destination, &IsLogName);
}

void CopyLogs(WStringView label, const fs::path& source, const fs::path& destination, const WString& prefix) {
  const WString own_label(label);
  CopyLogs(label, source, destination, [&](const std::string& name) {
    const WString wide = Utf8ToWide(name);
    if (wide.rfind(prefix, 0) != 0) return false;
    // The SDK's own log is handled apart. It is trimmed into the archive by CopySdkLogTrimmed and
    // refused here, so the walk does not also copy it whole. It is looked up only directly in
    // source, and each match during the walk repeats that work.
    if (name == kSdkLogName) {
      CopySdkLogTrimmed(own_label, source, destination);
      return false;
    }
    return true;
  });
}

// Copies the SDK log whole when small. Otherwise it keeps a full ".bak" beside it, copies only its
// last lines and removes the original if no process holds it open.
void CopySdkLogTrimmed(WStringView label, const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::path log = source / kSdkLogName;
  if (platform::ReachedThroughLink(log) || !IsRealFolder(source) ||
      !fs::is_regular_file(fs::symlink_status(log, ec))) {
    return;
  }
  const fs::path target = destination / (Label(label) + kSdkLogName);
  const std::uintmax_t size = fs::file_size(log, ec);
  // A log up to kSdkLogWholeCopyMaxBytes is copied whole; if its size cannot be read, it goes down
  // the trimming path.
  if (!ec && size <= kSdkLogWholeCopyMaxBytes) {
    fs::copy(log, target, ec);
    return;
  }
  // Before trimming, the full log is kept beside it as ".bak", replacing an earlier one.
  const fs::path backup = source / (std::string(kSdkLogName) + ".bak");
  fs::remove(backup, ec);
  fs::copy(log, backup, ec);
  std::int64_t newlines = 0;
  {
    platform::RegularFileStream counting(log, std::ios::binary | std::ios::in);
    char buf[65536];
    // Counts '\n' in 64 KiB blocks; gcount lets the last partial block count too.
    while (counting.read(buf, sizeof buf) || counting.gcount() > 0) {
      newlines += std::count(buf, buf + counting.gcount(), '\n');
    }
  }
  {
    platform::RegularFileStream in(log, std::ios::in);
    platform::RegularFileStream out(target, std::ios::out | std::ios::trunc);
    std::int64_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      // Keeps lines whose zero-based index exceeds newlines minus kSdkLogTailLines. Were that 200
      // with 1000 newline-ended lines, indexes 801 to 999 pass, giving 199 lines; a final line
      // without a newline would be the 200th.
      if (index > newlines - kSdkLogTailLines) out << line << '\n';
    }
  }
  // Where Windows refuses to delete a log that its program still writes,
  // Linux would unlink it and the program's later lines would be lost.
  if (!platform::IsFileOpenByAnyProcess(log)) fs::remove(log, ec);
}

void CopyLogsRecursive(WStringView label, const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (platform::ReachedThroughLink(source) || !IsRealFolder(source)) return;
  const std::string prefix = Label(label);
  // Names are made relative to this resolved base, so each copy records where it sat under source.
  const fs::path base = fs::weakly_canonical(source, ec);
  fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    // Any error while walking ends the copy, keeping what was copied so far.
    if (ec) return;
    std::error_code type_ec;
    if (IsLink(*it) || !it->is_regular_file(type_ec) || !IsLogName(it->path().filename().string())) continue;
    std::error_code rel_ec;
    std::string relative = fs::weakly_canonical(it->path(), rel_ec).lexically_relative(base).string();
    // A file that cannot be resolved, or resolves outside the base, is named by its file name
    // alone.
    if (rel_ec || relative.empty() || relative.rfind("..", 0) == 0) relative = it->path().filename().string();
    // Flattens the subpath: "net/a.log" under label "[x]" becomes "[x]net_a.log".
    for (char& c : relative) {
      if (c == '/' || c == '\\') c = '_';
    }
    std::error_code copy_ec;
    // Unlike CopyLogs, this overwrites an existing target, so a later file with the same flattened
    // name replaces an earlier one.
    fs::copy_file(it->path(), destination / (prefix + relative), fs::copy_options::overwrite_existing, copy_ec);
  }
}

bool GenerateZip(const fs::path& archive) {
  std::error_code ec;
  // An existing archive at that path is removed first, whether it is a file or a folder.
  fs::remove_all(archive, ec);
  const fs::path parent = archive.parent_path();
  fs::create_directories(parent, ec);
  std::string pattern = (parent / kWorkFolderPattern).string();
  // On success mkdtemp rewrites pattern in place with the created folder's name.
  if (mkdtemp(pattern.data()) == nullptr) {
    LogFormat("GenerateZip cannot create its working folder in {}")(parent.string());
    return false;
  }
  const fs::path w = pattern;

  static_cast<void>(LogTop(w));
  LogSystemInfo(w);
  // Each gatherer writes into w and returns nothing, so a failing source leaves the archive
  // without its files but does not stop the rest.
  ExportEventLogs(w);
  GatherComponentLogs(w);
  GatherTempLogs(w);

  std::vector<fs::path> files;
  // Only regular files at the top level of w are packed; anything else placed there is left out.
  for (fs::directory_iterator it(w, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) files.push_back(it->path());
  }
  const platform::ExtractResult packed = platform::CreateSevenZip(archive, files);
  if (!packed.ok()) {
    LogFormat("GenerateZip compress failed, error code [0x{:08X}], message [{}]")(
        static_cast<std::uint32_t>(packed.error_code), packed.message);
  }
  // The working folder is removed whether or not packing succeeded, so only the archive remains.
  fs::remove_all(w, ec);
  return packed.ok();
}

}  // namespace diagnosis

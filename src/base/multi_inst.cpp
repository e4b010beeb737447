/*
 * Maps component kinds to registry key paths and folders for one product install. A static kind
 * table supplies each kind's key name, folder name, marker files and whether its path adds a
 * registered version. Instance hands out one process-wide object, Init fills its keys and base
 * folders once, and the getters compose paths from those on each call. Only the install path
 * changes afterwards, under its mutex. The Ensured helper creates folders when a caller asks for
 * them.
 */
#include "base/multi_inst.h"

#include <array>
#include <memory>

#include "base/exe_path.h"
#include "base/file_utils.h"
#include "base/install_layout.h"
#include "base/install_paths.h"
#include "base/known_folder.h"
#include "base/md5.h"
#include "base/registry.h"
#include "platform/known_folders.h"
#include "platform/registry.h"

namespace {

constexpr char16_t kSoftware[] = u"SOFTWARE";
constexpr char16_t kBoxFolder[] = u"PelrinBox";
constexpr char16_t kAppDataFallback[] = u"C:\\Program Files\\Appdata";
constexpr char16_t kProgramFilesFallback[] = u"C:\\Program Files";
constexpr size_t kExePathMaxChars = 259;

// What MultiInst::GetComponentPath gives for a kind.
enum class VersionedFolder {
  kNone,             // empty
  kComponentFolder,  // the component folder itself
  kWithVersion,      // the component folder, a backslash and the registered version
};

// One row per named kind; every other number has empty names, no files and
// no versioned folder. `files` must exist in the versioned folder for the
// kind to count as installed (unused places are null).
struct KindRow {
  ComponentType kind;
  const char16_t* app_name;  // registry sub-key
  const char16_t* dir_name;  // folder below the install path
  std::array<const char16_t*, 3> files;
  VersionedFolder versioned;
};

using enum VersionedFolder;
// FindKind scans this table in order and stops at the first match. kProduct and kProductAlias
// carry identical rows, so both resolve to the same names, files and folders.
constexpr std::array<KindRow, 17> kKindTable = {{
    // kind, key name, folder name, files, versioned folder
    {ComponentKind::kBase, u"Other", u"Data", {}, kNone},
    {ComponentKind::kProduct, u"Pelrin", u"Application", {u"Pelrin.exe"}, kWithVersion},
    {ComponentKind::kEngineBox, u"KivoralBox", u"KivoralBox", {u"DrellSVC.exe", u"DrellHeadless.exe", u"DrellC.dll"},
     kComponentFolder},
    {ComponentKind::kImage, u"Image", u"Image", {u"system.vhd"}, kWithVersion},
    {ComponentKind::kRovixRuntime, u"RovixRuntime", u"RovixRuntime", {u"host\\rovix_host_export_x64.dll"},
     kWithVersion},
    {ComponentKind::kOlmGamer, u"OlmGamer", u"OLMGamer", {}, kComponentFolder},
    {ComponentKind::kPyxoApplet, u"PyxoApplet", u"PyxoApplet", {}, kNone},
    {ComponentKind::kHybridCloudRuntime, u"HybridCloudRuntime", u"ZOVEdozad", {}, kNone},
    {ComponentKind::kOztEngine, u"OztEngine", u"OztEngine", {}, kNone},
    {ComponentKind::kKnowledgebase, u"Knowledgebase", u"Knowledgebase", {u"PelrinKnowledgebase.exe"}, kWithVersion},
    {ComponentKind::kSkyvane, u"Skyvane", u"Skyvane", {u"Skyvane.exe"}, kWithVersion},
    {ComponentKind::kKivoralClaw, u"KivoralClaw", u"KivoralClaw", {}, kNone},
    {ComponentKind::kPelrinAgent, u"PelrinAgent", u"PelrinAgent", {u"PelrinAgent.exe"}, kWithVersion},
    {ComponentKind::kDocPreview, u"DocPreview", u"DocPreview", {u"docpreview_core.dll"}, kWithVersion},
    {ComponentKind::kProductAlias, u"Pelrin", u"Application", {u"Pelrin.exe"}, kWithVersion},
    {ComponentKind::kRizurEve, u"RizurEve", u"", {}, kNone},
    {ComponentKind::kAiBemmo, u"AiBemmo", u"AiBemmo", {}, kWithVersion},
}};

const KindRow* FindKind(ComponentType kind) {
  for (const KindRow& row : kKindTable) {
    if (row.kind == kind) return &row;
  }
  // A kind missing from the table gives nullptr, which callers turn into empty names, no files and
  // an empty component path.
  return nullptr;
}

// Indexed by AppDataFolder.
constexpr std::array<const char16_t*, 17> kAppDataSubDirs = {
    u"..",  u".",   u"apps",     u"config",       u"db",   u"offline-page",        u"web-engine-cache",
    u"rovix", u"resources", u"context_menu", u"cef", u"vm", u"ams_cache", u"pelrin-offline-page",
    u"ai_invoice", u"req_cache", u"pelrin_data",
};
// Ties the table length to the enum's last member, so adding a folder to one without the other
// stops the build.
static_assert(static_cast<size_t>(AppDataFolder::kPelrinData) + 1 == kAppDataSubDirs.size());

// Indexed by TempFolder.
constexpr std::array<const char16_t*, 10> kTempSubDirs = {
    u"", u"resources\\tips", u"install-resources", u"mode-maps", u"cache",
    u"boot-animation", u"caton", u"crash", u"vm", u"thumbnail",
};
// Same length check for the temporary sub-folders.
static_assert(static_cast<size_t>(TempFolder::kThumbnail) + 1 == kTempSubDirs.size());

WString Ensured(WString path, bool ensure) {
  // The outcome of the creation is dropped, and the path comes back unchanged either way.
  if (ensure && !path.empty()) EnsureDirectory(path);
  return path;
}

// Keeps everything before the last backslash or slash, so "C:\P\app.exe" gives "C:\P". A bare name
// gives an empty folder.
WString FolderOf(WStringView file) {
  const size_t sep = file.find_last_of(u"\\/");
  return sep == WStringView::npos ? WString() : WString(file.substr(0, sep));
}

}  // namespace

std::vector<WString> ComponentFiles(ComponentType kind) {
  std::vector<WString> files;
  if (const KindRow* row = FindKind(kind)) {
    for (const char16_t* file : row->files) {
      if (file != nullptr) files.emplace_back(file);
    }
  }
  return files;
}

WString ComputeZoradaSuffix(WStringView program_folder) {
  WString root = NormalizePath(GetInstallRootFromExeDir(program_folder));
  // Lower-cases only ASCII A-Z, so other letters keep their case and feed the hash as they are.
  for (WChar& c : root) {
    if (c >= u'A' && c <= u'Z') c = static_cast<WChar>(c + (u'a' - u'A'));
  }
  std::string bytes;
  bytes.reserve(root.size() * 2);
  // Each UTF-16 unit is stored low byte first, so "c:" becomes the four bytes 'c', 0, ':', 0
  // whatever the host byte order.
  for (WChar c : root) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  // The ASCII hex digest is widened so it can be appended to key and folder names.
  return platform::FromUtf8(Md5Hex(bytes.data(), static_cast<int32_t>(bytes.size())));
}

MultiInst& MultiInst::Instance() {
  // Never destroyed: threads that outlive the shut-down (reports, IPC
  // workers, window fetches) read its names until the process ends.
  static MultiInst* const instance = new MultiInst();
  return *instance;
}

void MultiInst::Init(WStringView product_name) {
  // All fields are filled inside call_once. Concurrent first calls wait for one run to finish, and
  // the names passed by later calls are ignored.
  std::call_once(init_once_, [&] {
    product_name_ = WString(product_name);
    const WString maker_and_product = WString(base::kMakerFolderName) + u"\\" + product_name_;
    // The engine box key sits directly under SOFTWARE, outside the maker folder and without any
    // Zorada suffix.
    engine_box_key_ = WString(kSoftware) + u"\\" + AppName(ComponentKind::kEngineBox);
    const WString plain_key = WString(kSoftware) + u"\\" + maker_and_product;
    const WString exe_path = GetExePath().substr(0, kExePathMaxChars);
    // A non-zero Zorada value under the unsuffixed HKLM key gives the base key and the app-data
    // folder an underscore plus the hash of the program's install root. Installs in different
    // roots therefore get different keys and folders.
    const bool zorada = RegReadQword(platform::HKEY_LOCAL_MACHINE, plain_key, u"Zorada", 0) != 0;
    const WString app_data = GetKnownFolderPathOr(platform::CSIDL_APPDATA, kAppDataFallback);
    if (zorada) {
      const WString suffix = ComputeZoradaSuffix(FolderOf(exe_path));
      base_key_ = plain_key + u"_" + suffix;
      app_data_folder_ = app_data + u"\\" + maker_and_product + u"_" + suffix;
    } else {
      base_key_ = plain_key;
      app_data_folder_ = app_data + u"\\" + maker_and_product;
    }
    // InstallPath is read from the possibly suffixed base key. When it is missing or empty,
    // Program Files plus the maker and product folders is used.
    WString install = RegReadString(platform::HKEY_LOCAL_MACHINE, base_key_, u"InstallPath", u"");
    if (install.empty()) {
      install = GetKnownFolderPathOr(platform::CSIDL_PROGRAM_FILES, kProgramFilesFallback) + u"\\" + maker_and_product;
    }
    // The lock is taken even inside call_once because GetInstallPath and SetInstallPath use
    // install_path_ under this mutex.
    std::lock_guard<std::mutex> lock(install_path_mutex_);
    install_path_ = NormalizePath(install);
  });
}

void MultiInst::ResetForTesting() {
  // A once flag cannot be re-armed, only made anew.
  std::destroy_at(&init_once_);
  std::construct_at(&init_once_);
  std::destroy_at(&box_version_once_);
  std::construct_at(&box_version_once_);
  // Clearing these returns the object to its pre-Init state, in which key paths and folders are
  // empty.
  product_name_.clear();
  base_key_.clear();
  engine_box_key_.clear();
  app_data_folder_.clear();
  box_version_.clear();
  std::lock_guard<std::mutex> lock(install_path_mutex_);
  install_path_.clear();
}

WString MultiInst::AppName(ComponentType kind) {
  const KindRow* row = FindKind(kind);
  return row != nullptr ? WString(row->app_name) : WString();
}

WString MultiInst::DirName(ComponentType kind) {
  const KindRow* row = FindKind(kind);
  return row != nullptr ? WString(row->dir_name) : WString();
}

// Every other kind appends its table name to the base key, so it nests under the product and
// carries any Zorada suffix.
WString MultiInst::GetKeyPath(ComponentType kind) const {
  if (kind == ComponentKind::kBase) return base_key_;
  if (kind == ComponentKind::kEngineBox) return engine_box_key_;
  return base_key_ + u"\\" + AppName(kind);
}

WString MultiInst::GetEnvKeyPath() const { return base_key_ + u"\\Env"; }

WString MultiInst::GetSettingsKeyPath() const { return base_key_ + u"\\Settings\\PelrinSettings"; }

WString MultiInst::GetInstallPath(bool ensure) const {
  WString path;
  {
    // The copy is taken under the lock, and the folder is created only after the lock is released,
    // so directory creation never holds the mutex.
    std::lock_guard<std::mutex> lock(install_path_mutex_);
    path = install_path_;
  }
  return Ensured(std::move(path), ensure);
}

bool MultiInst::SetInstallPath(WStringView path) {
  const WString normalised = NormalizePath(path);
  {
    std::lock_guard<std::mutex> lock(install_path_mutex_);
    // The kept path is replaced before the registry write, so GetInstallPath returns the new path
    // even when the write fails.
    install_path_ = normalised;
  }
  return RegWriteString(platform::HKEY_LOCAL_MACHINE, base_key_, u"InstallPath", normalised);
}

WString MultiInst::GetDataPath(bool ensure) const {
  return Ensured(NormalizePath(RegReadString(platform::HKEY_LOCAL_MACHINE, base_key_, u"PelrinData", u"C:\\PelrinData")),
                 ensure);
}

bool MultiInst::SetDataPath(WStringView path) {
  return RegWriteString(platform::HKEY_LOCAL_MACHINE, base_key_, u"PelrinData", NormalizePath(path));
}

// Composed from the data path without creating any folder.
WString MultiInst::GetAppDir() const { return GetDataPath(false) + u"\\app"; }

WString MultiInst::GetComponentDir(ComponentType kind, bool ensure) const {
  if (kind == ComponentKind::kEngineBox) {
    // The engine box sits inside the product's versioned folder, for example <product
    // folder>\<version>\PelrinBox, so its location follows the product's registered version. The
    // product folder itself is never created here.
    return Ensured(GetComponentPath(ComponentKind::kProduct, false) + u"\\" + kBoxFolder, ensure);
  }
  // ensure is passed to both calls, so the install folder is created before the component folder
  // below it.
  return Ensured(base::ComponentDirIn(GetInstallPath(ensure), kind), ensure);
}

WString MultiInst::GetComponentPath(ComponentType kind, bool ensure) const {
  const KindRow* row = FindKind(kind);
  // A kind without a table row falls through to kNone and gets an empty path.
  switch (row != nullptr ? row->versioned : kNone) {
    case kWithVersion:
      // With a registered version "2.0", kImage gives <Image folder>\2.0, and that folder is
      // created only when ensure is set.
      return Ensured(GetComponentDir(kind, ensure) + u"\\" + GetRegistryVersion(kind), ensure);
    case kComponentFolder: return Ensured(GetComponentDir(kind, ensure), ensure);
    case kNone: break;
  }
  return WString();
}

WString MultiInst::GetAppDataDir(AppDataFolder folder, bool ensure) const {
  const auto index = static_cast<std::int32_t>(folder);
  // Rejects values cast outside the enum, which would otherwise index past the sub-folder table.
  if (index < 0 || static_cast<size_t>(index) >= kAppDataSubDirs.size()) return WString();
  return Ensured(NormalizePath(base::JoinPath(app_data_folder_, kAppDataSubDirs[static_cast<size_t>(index)])), ensure);
}

WString MultiInst::GetMakerTempDir(bool ensure) const {
  return Ensured(base::JoinPath(platform::GetTempPath(), base::kMakerFolderName), ensure);
}

WString MultiInst::GetTempDir(TempFolder folder) const {
  const auto index = static_cast<std::int32_t>(folder);
  if (index < 0 || static_cast<size_t>(index) >= kTempSubDirs.size()) return WString();
  // Both the maker temp folder and the final folder are always created, whatever the caller needs.
  return Ensured(base::JoinPath(base::JoinPath(GetMakerTempDir(true), base::kProductTempFolderName), kTempSubDirs[static_cast<size_t>(index)]),
                 true);
}

#include "base/multi_inst.h"

#include <array>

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
constexpr char16_t kTempProduct[] = u"Pelrin";
constexpr char16_t kAppDataFallback[] = u"C:\\Program Files\\Appdata";
constexpr char16_t kProgramFilesFallback[] = u"C:\\Program Files";
constexpr size_t kExePathMaxChars = 259;

constexpr ComponentType kLastTableKind = ComponentKind::kDocPreview;

struct KindNames {
  const char16_t* app;
  const char16_t* dir;
};

// Kinds 0 to 17, indexed directly.
constexpr std::array<KindNames, kLastTableKind + 1> kKindTable = {{
    {u"Other", u"Data"},
    {u"Pelrin", u"Application"},
    {u"KivoralBox", u"KivoralBox"},
    {u"Image", u"Image"},
    {u"RovixRuntime", u"RovixRuntime"},
    {u"OlmGamer", u"OLMGamer"},
    {u"PyxoApplet", u"PyxoApplet"},
    {u"HybridCloudRuntime", u"ZOVEdozad"},
    {u"", u""},
    {u"", u""},
    {u"", u""},
    {u"", u""},
    {u"OztEngine", u"OztEngine"},
    {u"Knowledgebase", u"Knowledgebase"},
    {u"Skyvane", u"Skyvane"},
    {u"KivoralClaw", u"KivoralClaw"},
    {u"PelrinAgent", u"PelrinAgent"},
    {u"DocPreview", u"DocPreview"},
}};

constexpr std::array<const char16_t*, 17> kAppDataSubDirs = {
    u"..",  u".",   u"apps",     u"config",       u"db",   u"offline-page",        u"web-engine-cache",
    u"rovix", u"resources", u"context_menu", u"cef", u"vm", u"ams_cache", u"pelrin-offline-page",
    u"ai_invoice", u"req_cache", u"pelrin_data",
};

constexpr std::array<const char16_t*, 10> kTempSubDirs = {
    u"", u"resources\\tips", u"install-resources", u"mode-maps", u"cache",
    u"boot-animation", u"caton", u"crash", u"vm", u"thumbnail",
};

WString Ensured(WString path, bool ensure) {
  if (ensure && !path.empty()) EnsureDirectory(path);
  return path;
}

WString FolderOf(WStringView file) {
  const size_t sep = file.find_last_of(u"\\/");
  return sep == WStringView::npos ? WString() : WString(file.substr(0, sep));
}

}  // namespace

std::vector<WString> ComponentFiles(ComponentType kind) {
  switch (kind) {
    case ComponentKind::kProduct:
    case ComponentKind::kProductAlias: return {u"Pelrin.exe"};
    case ComponentKind::kEngineBox: return {u"DrellSVC.exe", u"DrellHeadless.exe", u"DrellC.dll"};
    case ComponentKind::kImage: return {u"system.vhd"};
    case ComponentKind::kRovixRuntime: return {u"host\\rovix_host_export_x64.dll"};
    case ComponentKind::kKnowledgebase: return {u"PelrinKnowledgebase.exe"};
    case ComponentKind::kSkyvane: return {u"Skyvane.exe"};
    case ComponentKind::kPelrinAgent: return {u"PelrinAgent.exe"};
    case ComponentKind::kDocPreview: return {u"docpreview_core.dll"};
    default: return {};
  }
}

WString ComputeZoradaSuffix(WStringView program_folder) {
  WString root = NormalizePath(GetInstallRootFromExeDir(program_folder));
  for (WChar& c : root) {
    if (c >= u'A' && c <= u'Z') c = static_cast<WChar>(c + (u'a' - u'A'));
  }
  std::string bytes;
  bytes.reserve(root.size() * 2);
  for (WChar c : root) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return platform::FromUtf8(Md5Hex(bytes.data(), static_cast<int32_t>(bytes.size())));
}

MultiInst& MultiInst::Instance() {
  static MultiInst instance;
  return instance;
}

void MultiInst::Init(WStringView product_name) {
  std::call_once(init_once_, [&] {
    product_name_ = WString(product_name);
    const WString maker_and_product = WString(base::kMakerFolderName) + u"\\" + product_name_;
    engine_box_key_ = WString(kSoftware) + u"\\" + AppName(ComponentKind::kEngineBox);
    const WString plain_key = WString(kSoftware) + u"\\" + maker_and_product;
    const WString exe_path = GetExePath().substr(0, kExePathMaxChars);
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
    WString install = RegReadString(platform::HKEY_LOCAL_MACHINE, base_key_, u"InstallPath", u"");
    if (install.empty()) {
      install = GetKnownFolderPathOr(platform::CSIDL_PROGRAM_FILES, kProgramFilesFallback) + u"\\" + maker_and_product;
    }
    std::lock_guard<std::mutex> lock(install_path_mutex_);
    install_path_ = NormalizePath(install);
  });
}

WString MultiInst::AppName(ComponentType kind) {
  if (kind >= 0 && kind <= kLastTableKind) return kKindTable[static_cast<size_t>(kind)].app;
  switch (kind) {
    case ComponentKind::kProductAlias: return kKindTable[ComponentKind::kProduct].app;
    case ComponentKind::kRizurEve: return u"RizurEve";
    case ComponentKind::kAiBemmo: return u"AiBemmo";
    default: return WString();
  }
}

WString MultiInst::DirName(ComponentType kind) {
  if (kind >= 0 && kind <= kLastTableKind) return kKindTable[static_cast<size_t>(kind)].dir;
  switch (kind) {
    case ComponentKind::kProductAlias: return kKindTable[ComponentKind::kProduct].dir;
    case ComponentKind::kAiBemmo: return u"AiBemmo";
    default: return WString();  // 200 included: it has a key but no folder
  }
}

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
    std::lock_guard<std::mutex> lock(install_path_mutex_);
    path = install_path_;
  }
  return Ensured(std::move(path), ensure);
}

bool MultiInst::SetInstallPath(WStringView path) {
  const WString normalised = NormalizePath(path);
  {
    std::lock_guard<std::mutex> lock(install_path_mutex_);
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

WString MultiInst::GetAppDir() const { return GetDataPath(false) + u"\\app"; }

WString MultiInst::GetComponentDir(ComponentType kind, bool ensure) const {
  if (kind == ComponentKind::kEngineBox) {
    return Ensured(GetComponentPath(ComponentKind::kProduct, false) + u"\\" + kBoxFolder, ensure);
  }
  return Ensured(base::ComponentDirIn(GetInstallPath(ensure), kind), ensure);
}

WString MultiInst::GetComponentPath(ComponentType kind, bool ensure) const {
  switch (kind) {
    case ComponentKind::kProduct:
    case ComponentKind::kImage:
    case ComponentKind::kRovixRuntime:
    case ComponentKind::kKnowledgebase:
    case ComponentKind::kSkyvane:
    case ComponentKind::kPelrinAgent:
    case ComponentKind::kDocPreview:
    case ComponentKind::kProductAlias:
    case ComponentKind::kAiBemmo: return Ensured(GetComponentDir(kind, ensure) + u"\\" + GetRegistryVersion(kind), ensure);
    case ComponentKind::kEngineBox:
    case ComponentKind::kOlmGamer: return Ensured(GetComponentDir(kind, ensure), ensure);
    default: return WString();
  }
}

WString MultiInst::GetAppDataDir(std::int32_t index, bool ensure) const {
  if (index < 0 || static_cast<size_t>(index) >= kAppDataSubDirs.size()) return WString();
  return Ensured(NormalizePath(base::JoinPath(app_data_folder_, kAppDataSubDirs[static_cast<size_t>(index)])), ensure);
}

WString MultiInst::GetMakerTempDir(bool ensure) const {
  return Ensured(base::JoinPath(platform::GetTempPath(), base::kMakerFolderName), ensure);
}

WString MultiInst::GetTempDir(std::int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= kTempSubDirs.size()) return WString();
  return Ensured(base::JoinPath(base::JoinPath(GetMakerTempDir(true), kTempProduct), kTempSubDirs[static_cast<size_t>(index)]),
                 true);
}

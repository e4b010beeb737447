/*
 * Builds and saves shell shortcuts to the product's launcher, with arguments and an application
 * user model id. The Create functions fill a ShortcutSpec with a bare file name. The Place
 * functions resolve the shell folder, join the name and move to a numbered name when a foreign
 * shortcut holds it. CreateShortcut then writes the link through the shell-link wrapper. The only
 * shared data is the name table, which is only read after it is first built.
 */
#include "tool/shortcuts.h"

#include <map>
#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/install_paths.h"
#include "base/known_folder.h"
#include "base/marks.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "platform/com.h"
#include "platform/file_ops.h"
#include "platform/known_folders.h"
#include "platform/shell_link.h"

namespace tool {
namespace {

constexpr char16_t kLauncherName[] = u"PelrinLauncher.exe";
constexpr char16_t kMainProgramName[] = u"Pelrin.exe";
constexpr char16_t kDefaultShortcutName[] = u"Pelrin";
constexpr char16_t kLinkExtension[] = u".lnk";
constexpr char16_t kLastLnkValue[] = u"LastLnk";
constexpr char kFromDesktop[] = "2";
constexpr char kFromStartMenu[] = "4";
constexpr int kFirstNumber = 2;
constexpr int kLastTestedNumber = 99;
constexpr int kFallbackNumber = 100;

// Desktop shortcut names by client type; every other type gets "Pelrin".
const std::map<std::int32_t, WString>& ShortcutNames() {
  // The map is allocated once and never freed, so the reference stays valid even during static
  // destruction.
  static const auto& names = *new std::map<std::int32_t, WString>{{4, u"Pelrin：小游戏盒子"}};
  return names;
}

ShortcutSpec LauncherSpec(const char* from) {
  ShortcutSpec spec;
  // The arguments carry the main program's name and the from value; the two shortcuts differ only
  // in that value.
  spec.arguments = BuildCommandLine(std::map<std::string, std::string>{{"launch-proc-name", "Pelrin.exe"},
                                                                       {"from", from}});
  spec.target_path =
      base::JoinPath(MultiInst::Instance().GetComponentDir(ComponentKind::kProduct, false), kLauncherName);
  spec.app_user_model_id = kShortcutAppUserModelId;
  return spec;
}

bool PlaceShortcut(std::int32_t folder_id, ShortcutSpec spec) {
  const std::optional<WString> folder = QueryKnownFolderPath(folder_id);
  // The shell's answer fits a buffer of MAX_PATH characters or fails.
  if (!folder || folder->empty() || folder->size() >= platform::MAX_PATH) return false;
  spec.link_path = base::JoinPath(*folder, spec.link_path);
  // An existing file that is the product's shortcut, or cannot be read as one, is overwritten;
  // only a foreign one moves the link, e.g. Desktop\Pelrin.lnk becomes Desktop\Pelrin（2）.lnk.
  if (platform::GetFileAttributes(spec.link_path) != platform::INVALID_FILE_ATTRIBUTES &&
      !IsShortcutToProduct(spec.link_path)) {
    spec.link_path = FreeNumberedName(spec.link_path);
  }
  return CreateShortcut(spec);
}

bool TargetNamesProduct(const WString& target) {
  const WStringView launcher(kLauncherName);
  const WStringView main_program(kMainProgramName);
  // This is a case-sensitive substring test anywhere in the target, so a path ending in
  // \Pelrin.exe matches, and so does any longer file name that contains it.
  if (target.size() >= launcher.size() && target.find(launcher) != WString::npos) return true;
  return target.size() >= main_program.size() && target.find(main_program) != WString::npos;
}

}  // namespace

void CreateDesktopLink() {
  ShortcutSpec spec = LauncherSpec(kFromDesktop);
  const WString name = GetShortcutName();
  spec.link_path = name + kLinkExtension;
  // LastLnk gets the base name, not the numbered one a foreign shortcut may force, and it is
  // written even when the save fails.
  SaveLastLnk(name);
  if (PlaceDesktopShortcut(std::move(spec))) (void)MarkFlag(kDesktopLinkMark).Set();
}

bool CreateStartMenuLink() {
  ShortcutSpec spec = LauncherSpec(kFromStartMenu);
  spec.link_path = WString(kDefaultShortcutName) + kLinkExtension;
  return PlaceStartMenuShortcut(std::move(spec));
}

WString GetShortcutName() {
  const auto& names = ShortcutNames();
  const auto it = names.find(MultiInst::Instance().GetClientType());
  return it != names.end() ? it->second : WString(kDefaultShortcutName);
}

void SaveLastLnk(WStringView name) {
  (void)RegWriteString(HKEY_CURRENT_USER, MultiInst::Instance().GetEnvKeyPath() + u"\\Values", kLastLnkValue, name);
}

bool PlaceDesktopShortcut(ShortcutSpec spec) {
  return PlaceShortcut(platform::CSIDL_DESKTOP | platform::CSIDL_FLAG_CREATE, std::move(spec));
}

bool PlaceStartMenuShortcut(ShortcutSpec spec) {
  return PlaceShortcut(platform::CSIDL_COMMON_PROGRAMS, std::move(spec));
}

bool IsShortcutToProduct(WStringView link_path) {
  // Whatever cannot be read as a shortcut counts as the product's, so it is
  // overwritten rather than stepped around.
  if (platform::Failed(platform::CoInitialize())) return true;
  bool to_product = true;
  std::unique_ptr<platform::ShellLink> link;
  WString target;
  if (platform::Succeeded(platform::ShellLink::Create(&link)) &&
      platform::Succeeded(link->Load(link_path, platform::STGM_READ)) &&
      platform::Succeeded(link->GetPath(&target, platform::MAX_PATH, platform::SLGP_UNCPRIORITY))) {
    to_product = TargetNamesProduct(target);
  }
  // The link object is released before CoUninitialize, because a COM object must not outlive the
  // apartment initialisation it was created under.
  link.reset();
  platform::CoUninitialize();
  return to_product;
}

WString FreeNumberedName(WStringView link_path) {
  if (link_path.empty()) return WString();
  const std::size_t separator = link_path.find_last_of(u"\\/");
  const WStringView folder = separator == WStringView::npos ? WStringView() : link_path.substr(0, separator);
  const WStringView file = separator == WStringView::npos ? link_path : link_path.substr(separator + 1);
  // For example, "Pelrin.lnk" splits into stem "Pelrin" and extension ".lnk", while ".lnk" alone
  // has a leading dot and so is all stem.
  std::size_t dot = file.rfind(u'.');
  // As the standard decomposition has it: "." and "..", and a name whose only
  // dot leads it, have no extension.
  if (dot == 0 || file == u"." || file == u"..") dot = WStringView::npos;
  const WStringView stem = dot == WStringView::npos ? file : file.substr(0, dot);
  const WStringView extension = dot == WStringView::npos ? WStringView() : file.substr(dot);
  auto candidate = [&](int number) {
    WString name(stem);
    name += u"（";
    // The number's ASCII digits are widened one by one to UTF-16 code units, e.g. 12 gives u"12",
    // placed between full-width parentheses.
    for (char digit : std::to_string(number)) name.push_back(static_cast<WChar>(digit));
    name += u"）";
    name += extension;
    return separator == WStringView::npos ? name : base::JoinPath(folder, name);
  };
  for (int number = kFirstNumber; number <= kLastTestedNumber; ++number) {
    WString path = candidate(number);
    // Any failure to read the attributes counts as free, not only "not found".
    if (platform::GetFileAttributes(path) == platform::INVALID_FILE_ATTRIBUTES) return path;
  }
  // When 2 to 99 are all taken, the name numbered 100 is returned without checking whether it
  // exists.
  return candidate(kFallbackNumber);
}

bool CreateShortcut(const ShortcutSpec& spec) {
  std::unique_ptr<platform::ShellLink> link;
  // Only S_OK counts as success, here and for Save; any other code, including other success codes,
  // gives false, and the setters' results are ignored.
  if (platform::ShellLink::Create(&link) != platform::S_OK) return false;
  (void)link->SetPath(spec.target_path);
  (void)link->SetDescription(spec.description);
  if (!spec.arguments.empty()) (void)link->SetArguments(spec.arguments);
  if (!spec.icon_location.empty()) (void)link->SetIconLocation(spec.icon_location, 0);
  // Commit runs only after an id was set, and always before Save writes the file.
  if (!spec.app_user_model_id.empty()) {
    (void)link->SetAppUserModelId(spec.app_user_model_id);
    (void)link->Commit();
  }
  return link->Save(spec.link_path, true) == platform::S_OK;
}

}  // namespace tool

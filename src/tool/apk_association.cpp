#include "tool/apk_association.h"

#include <map>
#include <string>

#include "base/command_line.h"
#include "base/install_paths.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "platform/shell_notify.h"

namespace tool {
namespace {

constexpr char16_t kApkKey[] = u"Software\\Classes\\.apk";
constexpr char16_t kIconKey[] = u"Software\\Classes\\Kivoral.apk\\DefaultIcon";
constexpr char16_t kOpenCommandKey[] = u"Software\\Classes\\Kivoral.apk\\shell\\open\\command";
constexpr char16_t kProductVerbCommandKey[] = u"Software\\Classes\\Kivoral.apk\\shell\\使用Pelrin打开\\command";
constexpr char16_t kMissingValue[] = u"DEFAULT_VALUE";

bool ClientTypeTakesAssociation(std::int32_t client_type) { return client_type == 0 || client_type == 2; }

// Writes the default value of `key` under HKCU, then HKLM; true when both did.
bool WriteBothRoots(WStringView key, WStringView data) {
  bool ok = RegWriteString(HKEY_CURRENT_USER, key, u"", data);
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"", data) && ok;
  return ok;
}

}  // namespace

bool SetApkProgId(platform::HKEY root, WStringView prog_id, bool* changed) {
  if (RegReadString(root, kApkKey, u"", kMissingValue) == prog_id) return true;
  const bool written = RegWriteString(root, kApkKey, u"", prog_id);
  // Only a key that really changed is worth a notice to the shell.
  if (written && changed != nullptr) *changed = true;
  return written;
}

WString BuildApkOpenCommand() {
  const WString launcher =
      base::JoinPath(MultiInst::Instance().GetComponentDir(ComponentKind::kProduct, false), u"PelrinLauncher.exe");
  // Quoted: an install path with blanks would otherwise split the command,
  // or start another program named by its first part.
  return u"\"" + launcher + u"\" " +
         BuildCommandLine(std::map<std::string, std::string>{
             {"from", "13"}, {"launch-proc-name", "Pelrin.exe"}, {"local-install", "%1"}});
}

bool RegisterApkAssociation() {
  if (!ClientTypeTakesAssociation(MultiInst::Instance().GetClientType())) return false;
  bool changed = false;
  bool ok = SetApkProgId(HKEY_CURRENT_USER, kApkProgId, &changed);
  ok = SetApkProgId(HKEY_LOCAL_MACHINE, kApkProgId, &changed) && ok;
  const WString icon =
      base::JoinPath(MultiInst::Instance().GetComponentDir(ComponentKind::kProduct, false), u"apk.ico");
  ok = WriteBothRoots(kIconKey, icon) && ok;
  const WString command = BuildApkOpenCommand();
  ok = WriteBothRoots(kOpenCommandKey, command) && ok;
  ok = WriteBothRoots(kProductVerbCommandKey, command) && ok;
  if (changed) {
    platform::SHChangeNotify(platform::SHCNE_ASSOCCHANGED, platform::SHCNF_DWORD | platform::SHCNF_FLUSH, nullptr,
                             nullptr);
  }
  return ok;
}

}  // namespace tool

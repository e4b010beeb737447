/*
 * Registers the product's uninstall entry under HKLM and the URL protocol "Pelrin" under HKCR,
 * both pointing into the product's component folder. RegisterUninstallAndProtocol builds the paths
 * and the command, then calls the two writers and ignores their results. Each writer attempts all
 * of its values and returns true only when every write succeeded.
 */
#include "tool/uninstall_entry.h"

#include "base/multi_inst.h"
#include "base/registry.h"

namespace tool {
namespace {

constexpr char16_t kUninstallKeyBase[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr char16_t kProtocolName[] = u"Pelrin";
constexpr char16_t kProtocolDescription[] = u"Pelrin class";
constexpr char16_t kDisplayName[] = u"Pelrin";
constexpr char16_t kOrdinaryEntry[] = u"Pelrin";
constexpr char16_t kSecondEntry[] = u"Pelrin-ms";

WString Join(WString folder, WStringView name) {
  // A backslash is added only when the folder is non-empty and lacks one, so an empty folder
  // yields the bare name.
  if (!folder.empty() && folder.back() != u'\\') folder.push_back(u'\\');
  folder.append(name);
  return folder;
}

}  // namespace

void RegisterUninstallAndProtocol(WStringView version, bool second_entry) {
  const WString folder = MultiInst::Instance().GetComponentDir(ComponentKind::kProduct, false);
  const WString uninstaller = Join(folder, u"Uninstall.exe");
  // For the ordinary entry this gives "<folder>\Uninstall.exe" --oem-uninstall=0
  // --uninstall-entry=2, with the path quoted so a folder with spaces stays one argument; the
  // uninstaller also serves as the entry's icon.
  const WString command = u"\"" + uninstaller + u"\" --oem-uninstall=0 --uninstall-entry=" +
                          (second_entry ? u"1" : u"2");
  (void)WriteUninstallEntry(second_entry ? kSecondEntry : kOrdinaryEntry, command, uninstaller, kDisplayName,
                            version, kUninstallPublisher);
  (void)RegisterUrlProtocol(kProtocolName, kProtocolDescription, Join(folder, u"PelrinLauncher.exe"));
}

bool WriteUninstallEntry(WStringView key_name, WStringView uninstall_command, WStringView icon,
                         WStringView display_name, WStringView display_version, WStringView publisher) {
  const WString key = WString(kUninstallKeyBase) + WString(key_name);
  // Each write is attempted whatever the earlier ones gave.
  bool ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayIcon", icon);
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayName", display_name) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayVersion", display_version) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"Publisher", publisher) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"UninstallString", uninstall_command) && ok;
  return ok;
}

bool RegisterUrlProtocol(WStringView name, WStringView description, WStringView executable) {
  const WString key(name);
  const WString exe(executable);
  bool ok = RegWriteString(HKEY_CLASSES_ROOT, key, u"", description);
  ok = RegWriteString(HKEY_CLASSES_ROOT, key, u"URL Protocol", exe) && ok;
  // The ",1" suffix selects the icon at index 1 of the launcher.
  ok = RegWriteString(HKEY_CLASSES_ROOT, key + u"\\DefaultIcon", u"", exe + u",1") && ok;
  ok = RegWriteString(HKEY_CLASSES_ROOT, key + u"\\shell", u"", u"") && ok;
  ok = RegWriteString(HKEY_CLASSES_ROOT, key + u"\\shell\\open", u"", u"") && ok;
  // The shell substitutes the full URL for %1, which is quoted so it reaches the launcher as one
  // argument.
  ok = RegWriteString(HKEY_CLASSES_ROOT, key + u"\\shell\\open\\command", u"", u"\"" + exe + u"\" \"%1\"") && ok;
  return ok;
}

}  // namespace tool

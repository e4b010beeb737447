#pragma once
// The product's entry in the system's list of installed programs and its
// "Pelrin" URL protocol. Every value is written afresh on each call; nothing
// is kept, logged or reported. Any thread; needs write access to
// HKEY_LOCAL_MACHINE (HKEY_CLASSES_ROOT lies below it).
#include "platform/wide.h"

namespace tool {

// The publisher text of the uninstall entry.
inline constexpr char16_t kUninstallPublisher[] = u"维尔摩拉科技有限公司";

// Writes the uninstall entry ("Pelrin-ms" when `second_entry`, else
// "Pelrin") for the product component's folder, then the URL protocol;
// failures leave whatever values did get written.
void RegisterUninstallAndProtocol(WStringView version, bool second_entry);

// Writes DisplayIcon, DisplayName, DisplayVersion, Publisher and
// UninstallString (REG_SZ, HKLM) below ...\CurrentVersion\Uninstall\<key_name>,
// each attempted; true only when all five succeeded.
bool WriteUninstallEntry(WStringView key_name, WStringView uninstall_command, WStringView icon,
                         WStringView display_name, WStringView display_version, WStringView publisher);

// Writes the protocol class `name` below HKEY_CLASSES_ROOT whose links open
// with `executable`; each of the six writes attempted; true only when all
// succeeded.
bool RegisterUrlProtocol(WStringView name, WStringView description, WStringView executable);

}  // namespace tool

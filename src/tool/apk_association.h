#pragma once
// The association of Android package files (".apk") with the product: the
// programmatic identifier "Kivoral.apk" under HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE "Software\Classes", whose open verb and "使用Pelrin打开"
// verb hand the file to the product's launcher for a local install.
// Nothing here logs or reports. Any thread.
#include "platform/registry.h"
#include "platform/wide.h"

namespace tool {

inline constexpr char16_t kApkProgId[] = u"Kivoral.apk";

// Only for client types 0 and 2 (false, nothing written, otherwise): the
// identifier, icon and both verbs under both roots, each write attempted;
// true when all succeeded. The shell is told when a root's ".apk" key was
// rewritten successfully.
bool RegisterApkAssociation();
// Points the root's ".apk" key at `prog_id` unless it already does; sets
// `*changed` after a successful write. True when it already named it or the
// write succeeded.
bool SetApkProgId(platform::HKEY root, WStringView prog_id, bool* changed);
// The launcher's path in double quotes, a blank, and the options from = 13,
// launch-proc-name = Pelrin.exe, local-install = %1.
[[nodiscard]] WString BuildApkOpenCommand();

}  // namespace tool

#pragma once
// Removing a cancelled or failed install through the product's own
// uninstaller in its cancel mode. Stateless; any thread; never waits for
// the uninstaller and reports nothing to the caller.
#include <map>
#include <string>

#include "platform/wide.h"

namespace tool {

// The uninstaller's options: cancel-install 1, force-uninstall 1, written in
// the order of their names.
[[nodiscard]] std::map<std::string, std::string> CancelUninstallOptions();
// Windows path of "Uninstall.exe" in the product program's folder.
[[nodiscard]] WString CancelUninstallerPath();

// Starts the uninstaller with its cancel options, in its own folder, when
// anything exists at its path; otherwise logs "uninstaller not exist.". A
// failed start is ignored.
void Uninstall();

}  // namespace tool

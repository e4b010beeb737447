// Layout set-up of the installer window.
#include "wrapper/install_window/install_window.h"

namespace wrapper {

void InstallWindow::InitWindow() { FindControls(); }

void InstallWindow::OnClickAiLauncherOption() {}

DiskInfo GetDirectoryDiskInfo(const WString& /*directory*/) { return DiskInfo(); }

WString FreeSpaceText(const WString& /*directory*/) { return WString(); }

}  // namespace wrapper

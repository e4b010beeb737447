// Start page, install button and directory choice of the installer window.
#include "wrapper/install_window/install_window.h"

namespace wrapper {

void InstallWindow::ShowStartUI() { current_card = "install_start_card"; }

void InstallWindow::OnClickButtonInstall() {}

void InstallWindow::OnClickButtonBrowse() {}

void InstallWindow::OnClickStartMenuOption() {}

void InstallWindow::OnClickDesktopLinkOption() {}

void InstallWindow::OnClickAutoStartOption() {}

void InstallWindow::RefreshDiskSpace() {}

}  // namespace wrapper

// Completion and hand-over of the installer window.
#include "wrapper/install_window/install_window.h"

namespace wrapper {

void InstallComplete(InstallWindow& window) { window.HandOver(); }

void InstallWindow::HandOver() { Exit(); }

void InstallWindow::OnCheckEnvironmentFailed(const impl::InstallStatus& /*status*/) {}

void ProductExitWatcher(InstallWindow& /*window*/) {}

void InstallWindow::FetchAppDetail() {}

}  // namespace wrapper

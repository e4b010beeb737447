// Task and app status display of the installer window.
#include "wrapper/install_window/install_window.h"

namespace wrapper {

void InstallWindow::NotifyInstallCtrl(const impl::InstallStatus& status) { PostRecord(kMsgInstallStatus, status); }

void InstallWindow::NotifyAppInstallCtrl(const impl::AppInstallCtrl& ctrl) { PostRecord(kMsgAppInstallCtrl, ctrl); }

void InstallWindow::NotifyInstallerParamsChange(const impl::InstallerParams& params) {
  PostRecord(kMsgInstallerParams, params);
}

platform::HWND InstallWindow::GetWindowHandle() { return window_handle.load(); }

void InstallWindow::OnInstallCtrl(const impl::InstallStatus& /*status*/) {}

void InstallWindow::OnAppInstallCtrl(const impl::AppInstallCtrl& /*ctrl*/) {}

void InstallWindow::OnInstallerParamsChange(const impl::InstallerParams& /*params*/) {}

bool InstallWindow::HandleCheckEnvironmentResult(int /*state*/) { return true; }

}  // namespace wrapper

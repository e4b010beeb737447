// Creation, placement and carousel of the installer window.
#include "wrapper/install_window/install_window.h"

#include "impl/task_settings.h"

namespace wrapper {

std::shared_ptr<InstallWindow> InstallWindow::Create() {
  std::shared_ptr<InstallWindow> window = std::make_shared<InstallWindow>();
  impl::IInstallNotify::InitIpc(window.get(), window->control_settings);
  return window;
}

InstallWindow::InstallWindow() : InstallUI(impl::ReadControlSettings()) {}

InstallWindow::~InstallWindow() {
  // The group-configuration thread must not reach this object while its
  // members go.
  ReleaseGroupCfgLink();
}

std::string InstallWindow::GetWindowClassName() const { return "pelrin_install"; }

std::string InstallWindow::GetSkinFile() { return "kivora_install_ui.xml"; }

void InstallWindow::Exec() {}

void DownloadCarouselImages() {}

bool IsEnvCheckSupported() { return true; }

WString FormatSize(std::uint64_t /*bytes*/) { return WString(); }

}  // namespace wrapper

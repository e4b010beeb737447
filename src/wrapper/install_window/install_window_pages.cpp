// Control events and pages of the installer window.
#include "wrapper/install_window/install_window.h"

namespace wrapper {

ui::LRESULT InstallWindow::HandleInstallMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM /*l_param*/,
                                                bool& handled) {
  handled = true;
  switch (message) {
    case kMsgInstallStatus:
      OnInstallCtrl(*TakeRecord<impl::InstallStatus>(w_param));
      return 0;
    case kMsgAppInstallCtrl:
      OnAppInstallCtrl(*TakeRecord<impl::AppInstallCtrl>(w_param));
      return 0;
    case kMsgInstallerParams:
      OnInstallerParamsChange(*TakeRecord<impl::InstallerParams>(w_param));
      return 0;
    case kMsgGroupCfgFetched:
      return 0;
    default:
      handled = false;
      return 0;
  }
}

void InstallWindow::OnDuiMsgNotify(ui::Notification& /*notification*/) {}

void InstallWindow::SwitchPage(std::string_view /*from*/, std::string_view to, bool /*start_legacy*/) {
  current_card = to;
}

void InstallWindow::ShowLogo() {}

void InstallWindow::ShowCarouselPage(std::uint64_t index) { carousel_index = index % 4; }

void InstallWindow::OnChildInstallerNotifyWindowClose() {}

void InstallWindow::ShowAiStarterOption() {}

void InstallWindow::OnClickAuthorizeOption() { InstallUI::OnClickAuthorizeOption(); }

void InstallWindow::UpdateInstallButton(bool enable) { SetInstallButtonEnable(enable); }

void InstallWindow::SetInstallButtonEnable(bool /*enable*/) {}

void InstallWindow::OnGroupCfgFetched() {}

}  // namespace wrapper

#pragma once
// The window base with the least a window adds: the main layout, the
// records handed to the window thread kept in order, the close button
// asking to close, and the group-configuration wake-up posted as the main
// window does. Its protected parts are public for the tests.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "impl/install_status.h"
#include "ui/button.h"
#include "ui/notify.h"
#include "wrapper/install_ui.h"

namespace wrapper_test {

class TestInstallUI : public wrapper::InstallUI {
 public:
  explicit TestInstallUI(impl::ControlSettings settings = impl::ControlSettings{}) : InstallUI(std::move(settings)) {
    ++alive_count;
  }
  ~TestInstallUI() override {
    ReleaseGroupCfgLink();
    --alive_count;
  }

  // Creates the window from the layout (hidden); false when it cannot.
  [[nodiscard]] bool Make() { return Create(nullptr, "Pelrin", ui::Rect{}); }

  void Exec() override {}
  void NotifyInstallCtrl(const impl::InstallStatus& status) override {
    PostRecord(wrapper::kMsgInstallStatus, status);
  }
  void NotifyAppInstallCtrl(const impl::AppInstallCtrl& ctrl) override {
    PostRecord(wrapper::kMsgAppInstallCtrl, ctrl);
  }
  void OnInstallCtrl(const impl::InstallStatus& status) override { states.push_back(status.state); }
  void OnAppInstallCtrl(const impl::AppInstallCtrl& ctrl) override { app_events.push_back(ctrl.status); }

  using InstallUI::authorize_option;
  using InstallUI::close_btn;
  using InstallUI::close_locked;
  using InstallUI::close_timer_armed;
  using InstallUI::CreateControl;
  using InstallUI::current_card;
  using InstallUI::display_name;
  using InstallUI::exiting;
  using InstallUI::install_btn;
  using InstallUI::install_mode_one;
  using InstallUI::installing;
  using InstallUI::installing_precent_label;
  using InstallUI::installing_progress;
  using InstallUI::main_card;
  using InstallUI::modal_dimming;
  using InstallUI::OnClickAuthorizeOption;
  using InstallUI::task;
  using InstallUI::task_runner;
  using InstallUI::window_handle;
  using InstallUI::window_shadow;

  std::string skin_file = "kivora_install_ui.xml";
  std::vector<int> states;                   // window thread
  std::vector<std::string> app_events;       // window thread
  std::vector<bool> install_button_enables;  // window thread
  int group_cfg_messages = 0;                // window thread
  bool init_called = false;
  std::atomic<int> group_cfg_calls{0};
  std::atomic<bool> group_cfg_after_init{false};
  std::thread::id group_cfg_thread;

  static inline std::atomic<int> alive_count{0};

  // Posted by a test: records whether the dimming shows when it arrives.
  static constexpr ui::UINT kProbeMessage = platform::WM_USER + 99;
  std::vector<bool> dimming_seen;  // window thread

 protected:
  std::string GetWindowClassName() const override { return "pelrin_install"; }
  std::string GetSkinFile() override { return skin_file; }
  void InitWindow() override {
    FindControls();
    current_card = "install_start_card";
    init_called = true;
  }
  ui::LRESULT HandleInstallMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM, bool& handled) override {
    handled = true;
    switch (message) {
      case wrapper::kMsgInstallStatus:
        OnInstallCtrl(*wrapper::TakeRecord<impl::InstallStatus>(w_param));
        break;
      case wrapper::kMsgAppInstallCtrl:
        OnAppInstallCtrl(*wrapper::TakeRecord<impl::AppInstallCtrl>(w_param));
        break;
      case wrapper::kMsgGroupCfgFetched:
        ++group_cfg_messages;
        break;
      case kProbeMessage:
        dimming_seen.push_back(modal_dimming != nullptr && modal_dimming->IsVisible());
        break;
      default:
        handled = false;
    }
    return 0;
  }
  void OnDuiMsgNotify(ui::Notification& notification) override {
    if (notification.type == ui::kNotifyClick && notification.sender == close_btn) Close(1);
  }
  void OnGroupCfgFetched() override {
    group_cfg_after_init = init_called;
    group_cfg_thread = std::this_thread::get_id();
    ++group_cfg_calls;
    (void)platform::PostMessageW(window_handle.load(), wrapper::kMsgGroupCfgFetched, 0, 0);
  }
  void SetInstallButtonEnable(bool enable) override { install_button_enables.push_back(enable); }
};

}  // namespace wrapper_test

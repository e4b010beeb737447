#include "wrapper/install_ui.h"

#include "ui/button.h"
#include "ui/container.h"
#include "ui/label.h"
#include "ui/option.h"
#include "ui/progress.h"

namespace wrapper {

struct InstallUI::GroupCfgLink {
  std::mutex mutex;
  InstallUI* window = nullptr;
};

InstallUI::InstallUI(impl::ControlSettings settings)
    : InstallWrapper(std::move(settings)), group_cfg(data::DefaultPyxoGroupCfg()) {}

InstallUI::~InstallUI() {
  ReleaseGroupCfgLink();
  for (const PendingPost& post : pending_posts) post.free(post.w_param);
}

void InstallUI::FindControls() {}
void InstallUI::LockCloseButton(bool lock) { close_locked = lock; }
void InstallUI::UnlockCloseButton() { close_locked = false; }
bool InstallUI::ShowQuitInstallCard(platform::HWND, std::string_view) { return false; }
void InstallUI::OpenTermsPage() {}
void InstallUI::OpenPrivacyPage() {}
void InstallUI::OpenConfigRequirementPage() {}
void InstallUI::Exit() { InstallWrapper::Exit(); }

data::PyxoGroupCfg InstallUI::GroupCfg() const {
  std::lock_guard lock(group_cfg_mutex);
  return group_cfg;
}

ui::LRESULT InstallUI::OnCreate() {
  const ui::LRESULT r = ui::WindowImplBase::OnCreate();
  if (r == 0) AttachWindowHandle(GetHWND());
  return r;
}

ui::LRESULT InstallUI::OnClose(ui::UINT, ui::WPARAM, ui::LPARAM, bool& handled) {
  handled = close_locked.load();
  return 0;
}

ui::LRESULT InstallUI::HandleCustomMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param, bool& handled) {
  HandleInstallMessage(message, w_param, l_param, handled);
  return 0;
}

void InstallUI::Notify(ui::Notification& notification) {
  OnDuiMsgNotify(notification);
  ui::WindowImplBase::Notify(notification);
}

std::unique_ptr<ui::Control> InstallUI::CreateControl(std::string_view) { return nullptr; }

void InstallUI::OnClickAuthorizeOption() {}

void InstallUI::FetchGroupCfgThread(std::shared_ptr<GroupCfgLink>) {}

void InstallUI::ReleaseGroupCfgLink() {
  if (!group_cfg_link) return;
  std::lock_guard lock(group_cfg_link->mutex);
  group_cfg_link->window = nullptr;
}

void InstallUI::PostOwned(platform::UINT message, platform::WPARAM w_param, void (*free)(platform::WPARAM)) {
  std::lock_guard lock(post_mutex);
  const platform::HWND handle = window_handle.load();
  if (handle == nullptr) {
    pending_posts.push_back(PendingPost{message, w_param, free});
    return;
  }
  if (!platform::PostMessageW(handle, message, w_param, 0)) free(w_param);
}

void InstallUI::AttachWindowHandle(platform::HWND handle) {
  std::lock_guard lock(post_mutex);
  window_handle = handle;
  for (const PendingPost& post : pending_posts) {
    if (!platform::PostMessageW(handle, post.message, post.w_param, 0)) post.free(post.w_param);
  }
  pending_posts.clear();
}

}  // namespace wrapper

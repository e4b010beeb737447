#include "wrapper/install_ui.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <utility>

#include "base/event_sink.h"
#include "base/launch.h"
#include "base/logger.h"
#include "base/privilege.h"
#include "global_config/global_config.h"
#include "tool/cancel_uninstall.h"
#include "tool/continue_install_task.h"
#include "tool/installer_singleton.h"
#include "tool/launch_pelrin.h"
#include "tool/screen_dpi.h"
#include "ui/button.h"
#include "ui/container.h"
#include "ui/display.h"
#include "ui/geometry.h"
#include "ui/label.h"
#include "ui/option.h"
#include "ui/progress.h"
#include "vector_ctrl/vector_controls.h"
#include "vector_ctrl/window_shadow.h"
#include "wrapper/card_catalogue.h"
#include "wrapper/page_reports.h"

namespace wrapper {
namespace {

constexpr int kBaseDpi = 96;

// The layout tags the main window makes as the program's own vector
// controls, compared without regard to case, in this order. Every other tag
// is the kit's.
constexpr std::array<std::string_view, 7> kVectorControlTags = {
    "RoundButton", "CircleCheck", "FolderIcon", "CloseButton", "MinimumButton", "ExpandButton", "GdiplusBgLayout",
};

// The three information pages of the start page: the element each click
// reports and the page opened in the desktop user's browser.
struct InfoLink {
  const char* element;
  const char16_t* url;
};
constexpr InfoLink kTermsLink{"terms_label", u"https://www.pelrin.invalid/agreement/terms.html"};
constexpr InfoLink kPrivacyLink{"terms_label", u"https://www.pelrin.invalid/agreement/privacy.html"};
constexpr InfoLink kConfigRequirementLink{"config_req_btn", u"https://www.pelrin.invalid/help/requirements.html"};

// The progress a reinstall opens its installing page with.
constexpr double kReinstallStartPercent = 50.0;

// How often a fetch that waits for its window to be made looks whether
// the program's shut-down cancelled it (the window's release wakes it).
constexpr std::chrono::milliseconds kWindowMadeCancelPollMs{50};

std::atomic<int> g_group_cfg_threads_running{0};

std::mutex g_group_cfg_fetch_mutex;
InstallUI::GroupCfgFetch g_group_cfg_fetch_for_testing;

data::PyxoGroupCfg FetchGroupCfg(const base::CancellationToken& cancel) {
  InstallUI::GroupCfgFetch fetch;
  {
    std::lock_guard lock(g_group_cfg_fetch_mutex);
    fetch = g_group_cfg_fetch_for_testing;
  }
  if (fetch) return fetch(cancel);
  return data::FetchPyxoGroupCfg(std::string(), cancel);
}

void OpenInfoLink(const InfoLink& link) {
  base::EventParams params;
  GetPageReports()->ReportClick(kStartCard, link.element, params);
  const std::uint32_t error = ShellExecuteForDesktopUser(link.url, u"", u"");
  if (error != 0) LogFormat("open {} failed, error {}")(link.element, error);
}

}  // namespace

// What the group-configuration thread holds instead of the window: the
// window while it exists (null once it is going), and whether it has been
// made (InitWindow ran), which the thread waits for before it tells it.
struct InstallUI::GroupCfgLink {
  std::mutex mutex;
  std::condition_variable changed;
  InstallUI* window = nullptr;  // under mutex
  bool window_made = false;     // under mutex
};

InstallUI::InstallUI(impl::ControlSettings settings)
    : InstallWrapper(std::move(settings)),
      group_cfg(data::DefaultPyxoGroupCfg()),
      group_cfg_link(std::make_shared<GroupCfgLink>()) {
  group_cfg_link->window = this;
  // Counted until the worker releases the body, run or not.
  ++g_group_cfg_threads_running;
  struct CountEnd {
    ~CountEnd() { --g_group_cfg_threads_running; }
  };
  group_cfg_fetch = StartWindowFetch(
      "group configuration fetch",
      [link = group_cfg_link, count = std::make_shared<CountEnd>()](const base::CancellationToken& cancel) {
        FetchGroupCfgThread(link, cancel);
      });
  const std::string name = g_global_config->SourceSnapshot().display_name.value_or(std::string());
  display_name = name.empty() ? WString(u"Pelrin") : platform::FromUtf8(name);
}

InstallUI::~InstallUI() {
  ReleaseGroupCfgLink();
  if (window_shadow) window_shadow->Reset();
  std::lock_guard lock(post_mutex);
  for (const PendingPost& post : pending_posts) post.free(post.w_param);
}

void InstallUI::FindControls() {
  ui::PaintManager& manager = GetPaintManager();
  main_card = manager.FindControlAs<ui::Container>("main_card");
  modal_dimming = manager.FindControl("modal_dimming");
  install_btn = manager.FindControlAs<ui::Button>("install_btn");
  close_btn = manager.FindControlAs<ui::Button>("close_btn");
  mini_btn = manager.FindControlAs<ui::Button>("mini_btn");
  install_start_card = manager.FindControlAs<ui::Container>("install_start_card");
  authorize_option = manager.FindControlAs<ui::Option>("authorize_option");

  if (g_global_config->SourceSnapshot().auto_authorize.value_or(0) != 0 && authorize_option != nullptr) {
    authorize_option->SetSelected(true, true);
    SetInstallButtonEnable(true);
  }

  agreement_label = manager.FindControlAs<ui::Button>("agreement_label");
  policy_label = manager.FindControlAs<ui::Button>("policy_label");
  config_req_btn = manager.FindControlAs<ui::Button>("config_req_btn");
  read_agree_label = manager.FindControlAs<ui::Label>("read_agree_label");
  service_notice_label = manager.FindControlAs<ui::Label>("service_notice_label");
  installing_card = manager.FindControlAs<ui::Container>("installing_card");
  installing_precent_label = manager.FindControlAs<ui::Label>("installing_precent_label");
  installing_progress = manager.FindControlAs<ui::Progress>("installing_progress");

  if (IsReinstall()) {
    if (installing_precent_label != nullptr) {
      installing_precent_label->SetText(fmt::format("正在下载Pelrin组件...\u3000{:.2f}%", kReinstallStartPercent));
    }
    if (installing_progress != nullptr) installing_progress->SetValue(static_cast<int>(kReinstallStartPercent));
  }
}

void InstallUI::LockCloseButton(bool lock) {
  if (lock && close_btn != nullptr) {
    close_btn->SetEnabled(false);
    close_btn->Invalidate();
  }
  close_locked = lock;
  if (!lock || close_timer_armed || close_btn == nullptr) return;
  const std::size_t components = task ? task->components().size() : 1;
  const unsigned period_ms = kCloseLockMsPerComponent * static_cast<unsigned>(components);
  GetPaintManager().SetTimer(close_btn, static_cast<std::uintptr_t>(close_timer_id), period_ms);
  close_timer_armed = true;
}

void InstallUI::UnlockCloseButton() {
  if (close_btn != nullptr) {
    close_btn->SetEnabled(true);
    close_btn->Invalidate();
    if (close_timer_armed) {
      GetPaintManager().KillTimer(close_btn, static_cast<std::uintptr_t>(close_timer_id));
      close_timer_armed = false;
    }
  }
  close_locked = false;
}

bool InstallUI::ShowQuitInstallCard(platform::HWND window, std::string_view source_card) {
  if (quit_card_shown) {
    LogFormat("quit card already shown")();
    return false;
  }
  quit_card_shown = true;
  CardCall call;
  call.owner = window;
  call.source_card_id = std::string(source_card);
  call.group_cfg = GroupCfg();
  call.content_arg = QuitCardAppName(g_global_config->ctrl_flags,
                                     g_global_config->SourceSnapshot().display_name.value_or(std::string()));
  const int result = ShowCard(CardKind::kQuitInstall, call);
  quit_card_shown = false;
  return result == kCardResultConfirm;
}

void InstallUI::OpenTermsPage() { OpenInfoLink(kTermsLink); }

void InstallUI::OpenPrivacyPage() { OpenInfoLink(kPrivacyLink); }

void InstallUI::OpenConfigRequirementPage() { OpenInfoLink(kConfigRequirementLink); }

void InstallUI::Exit() {
  // Several ask for the exit when a stop meets the hand-over (the
  // hand-over's own exit and the stop's request): the first one ends the
  // window, so the page's end, the continue task's removal and the
  // singleton's release happen once.
  if (exit_begun.exchange(true)) return;
  if (window_handle.load() != nullptr) ShowWindow(false);
  RemoveContinueInstallTask(g_global_config->install_source_json, g_global_config->auto_continue_count, 1);
  (void)tool::ReleaseSingletonMutex(g_global_config->source.channel_id.value_or(0), g_global_config->install_action,
                                    IsProcessElevated());
  WaitTaskExitOnce();
  // The close lock guards the user's close button only: the program's own
  // exit must end the window, or a hidden window would keep the process.
  close_locked = false;
  Close(1);
  const std::string_view card = current_card;
  const bool legacy = card == kCompleteCard || (card == kStartCard && install_mode_one);
  GetPageReports()->ReportCardExposureEnd(card, legacy);
}

void InstallUI::RequestExit() {
  PostOwned(kMsgExitRequest, 0, [](platform::WPARAM) {});
}

data::PyxoGroupCfg InstallUI::GroupCfg() const {
  std::lock_guard lock(group_cfg_mutex);
  return group_cfg;
}

int InstallUI::FittingDpi(int screen_dpi) {
  const ui::Size page = LargestPageSize();
  if (screen_dpi <= kBaseDpi || page.cx <= 0 || page.cy <= 0) return screen_dpi;
  const ui::Rect inset{kShadowInsetLeft, kShadowInsetTop, kShadowInsetRight, kShadowInsetBottom};
  const ui::Rect area = ui::GetWorkArea(GetWindowRect());
  const int display_percent = ui::MulDiv(screen_dpi, 100, kBaseDpi);
  const int percent = ui::FittingScale(display_percent, page, inset, area);
  if (percent == display_percent) return screen_dpi;
  LogFormat("window drawn at {}% in place of {}%: the work area is {}x{}")(percent, display_percent, area.width(),
                                                                           area.height());
  return ui::MulDiv(percent, kBaseDpi, 100);
}

ui::LRESULT InstallUI::OnCreate() {
  // The caption, clipping and frame styles of a desktop window have no
  // counterpart here: the kit's windows are undecorated layered buffers.
  ui::PaintManager& manager = GetPaintManager();
  window_dpi = FittingDpi(tool::GetScreenDpi().x);
  const int dpi = window_dpi;
  if (dpi > kBaseDpi) manager.SetScale(ui::MulDiv(dpi, 100, kBaseDpi));
  const std::string skin_file = GetSkinFile();
  if (!BuildRoot(skin_file)) {
    // No message box and no process exit here: Create returns false and
    // the caller shuts down in order.
    LogFormat("加载资源文件失败：{} ({})")(skin_file, create_error_);
    create_error_ = "加载资源文件失败：" + skin_file + ": " + create_error_;
    return -1;
  }
  manager.SetLayeredInset(ui::Rect{ui::MulDiv(kShadowInsetLeft, dpi, kBaseDpi), ui::MulDiv(kShadowInsetTop, dpi, kBaseDpi),
                                   ui::MulDiv(kShadowInsetRight, dpi, kBaseDpi),
                                   ui::MulDiv(kShadowInsetBottom, dpi, kBaseDpi)});
  manager.Invalidate();

  if (window_shadow) window_shadow->Reset();
  window_shadow = std::make_unique<vector_ctrl::ShadowState>();
  window_shadow->window = GetHWND();
  window_shadow->paint_manager = &manager;
  window_shadow->radius = ui::MulDiv(kShadowRadius, dpi, kBaseDpi);
  window_shadow->blur = kShadowBlur;
  window_shadow->offset = kShadowOffset;
  window_shadow->colour = static_cast<std::uint32_t>(kShadowAlpha) << 24;
  manager.SetPostRenderHook(&vector_ctrl::ApplyWindowShadow, window_shadow.get());
  manager.Invalidate();

  AttachWindowHandle(GetHWND());
  {
    std::lock_guard lock(group_cfg_link->mutex);
    group_cfg_link->window_made = true;
  }
  group_cfg_link->changed.notify_all();
  return 0;
}

ui::LRESULT InstallUI::OnClose(ui::UINT, ui::WPARAM, ui::LPARAM, bool& handled) {
  // The program's own exit always gets through; only the user's close
  // request is held by the lock and the quit card.
  if (exiting.load()) return 0;
  if (close_locked.load()) {
    handled = true;
    return 0;
  }
  base::EventParams params;
  GetPageReports()->ReportClick(current_card, "close_btn", params);
  if (!ShowQuitInstallCard(window_handle.load(), current_card)) {
    handled = true;
    return 0;
  }
  if (!IsProductInstalled() && (g_global_config->ctrl_flags & kCtrlUninstallOnFailure) != 0) {
    LogFormat("on close. try do uninstall")();
    tool::Uninstall();
  }
  if (installing) {
    LogFormat("OnClose install!!")();
    (void)tool::LaunchPelrinInstallAppOrLaunchApp(false);
    installing = false;
  }
  Exit();
  return 0;
}

ui::LRESULT InstallUI::HandleCustomMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param, bool& handled) {
  if (message == kMsgExitRequest || message == ui::WM_ENDSESSION) {
    // The session is over for this window (a stop signal, which may also end
    // the thread's session, or the display gone):
    // no quit card, nobody could answer it; the task is cancelled and waited
    // for, as the program's own exit does.
    if (message == ui::WM_ENDSESSION && l_param != ui::ENDSESSION_CLOSEAPP) {
      LogFormat("the display went away: exit")();
    }
    handled = true;
    Exit();
    return 0;
  }
  if (message == ui::WM_ENABLE) {
    const bool enable = w_param != 0;
    if (modal_dimming != nullptr) modal_dimming->SetVisible(!enable);
    if (!enable) {
      handled = true;
      return 0;
    }
  }
  HandleInstallMessage(message, w_param, l_param, handled);
  return 0;
}

void InstallUI::Notify(ui::Notification& notification) {
  OnDuiMsgNotify(notification);
  if (notification.type == ui::kNotifyTimer && notification.sender != nullptr && notification.sender == close_btn &&
      notification.w_param == static_cast<std::uintptr_t>(close_timer_id)) {
    // The button stays disabled until UnlockCloseButton; only the flag goes.
    close_locked = false;
    GetPaintManager().KillTimer(close_btn, static_cast<std::uintptr_t>(close_timer_id));
  }
  ui::WindowImplBase::Notify(notification);
}

std::unique_ptr<ui::Control> InstallUI::CreateControl(std::string_view class_name) {
  for (std::string_view tag : kVectorControlTags) {
    if (platform::EqualsNoCase(class_name, tag)) return vector_ctrl::CreateVectorControl(tag);
  }
  return nullptr;
}

void InstallUI::OnClickAuthorizeOption() {
  const bool was_selected = authorize_option != nullptr && authorize_option->IsSelected();
  g_global_config->terms_accepted = !was_selected;
  SetInstallButtonEnable(!was_selected);
  base::EventParams params{{"setup", was_selected ? "disable" : "enable"}};
  GetPageReports()->ReportClick(kStartCard, "authorize_option", params);
}

void InstallUI::FetchGroupCfgThread(const std::shared_ptr<GroupCfgLink>& link, const base::CancellationToken& cancel) {
  data::PyxoGroupCfg fetched = FetchGroupCfg(cancel);
  // A cancelled fetch has nothing to tell: its window is going, or the
  // program is.
  if (cancel.IsCancelled()) return;
  std::unique_lock lock(link->mutex);
  while (!link->changed.wait_for(lock, kWindowMadeCancelPollMs,
                                 [&link] { return link->window == nullptr || link->window_made; })) {
    if (cancel.IsCancelled()) return;
  }
  InstallUI* window = link->window;
  if (window == nullptr || cancel.IsCancelled()) return;
  {
    std::lock_guard cfg_lock(window->group_cfg_mutex);
    window->group_cfg = std::move(fetched);
  }
  // Still under the link's lock: the window cannot go while it is told.
  window->OnGroupCfgFetched();
}

void InstallUI::ReleaseGroupCfgLink() {
  group_cfg_fetch.Cancel();
  if (!group_cfg_link) return;
  {
    std::lock_guard lock(group_cfg_link->mutex);
    group_cfg_link->window = nullptr;
  }
  group_cfg_link->changed.notify_all();
}

void InstallUI::SetGroupCfgFetchForTesting(GroupCfgFetch fetch) {
  std::lock_guard lock(g_group_cfg_fetch_mutex);
  g_group_cfg_fetch_for_testing = std::move(fetch);
}

int InstallUI::GroupCfgThreadsRunningForTesting() { return g_group_cfg_threads_running.load(); }

void InstallUI::PostOwned(platform::UINT message, platform::WPARAM w_param, void (*free)(platform::WPARAM)) {
  std::lock_guard lock(post_mutex);
  if (window_gone) {
    free(w_param);
    return;
  }
  const platform::HWND handle = window_handle.load();
  if (handle == nullptr) {
    pending_posts.push_back(PendingPost{message, w_param, free});
    return;
  }
  if (!platform::PostMessageW(handle, message, w_param, 0)) free(w_param);
}

void InstallUI::OnFinalMessage() {
  std::lock_guard lock(post_mutex);
  window_gone = true;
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

// Control events and pages of the installer window.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/event_sink.h"
#include "base/logger.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "ui/button.h"
#include "ui/container.h"
#include "ui/geometry.h"
#include "ui/horizontal_layout.h"
#include "ui/label.h"
#include "ui/option.h"
#include "ui/progress.h"
#include "ui/window_messages.h"
#include "vector_ctrl/vector_controls.h"
#include "wrapper/install_window/install_window.h"
#include "wrapper/message_box.h"
#include "wrapper/page_reports.h"

namespace wrapper {
namespace {

// The page ids, so that current_card always views one of these literals
// whatever text the caller's id lives in.
constexpr std::array<std::string_view, 4> kPageIds = {kStartCard, kCustomCard, kInstallingCard, kCompleteCard};

// Client sizes of the pages in layout pixels (scaled by the screen DPI).
struct PageSize {
  int width;
  int height;
};
constexpr PageSize kStartPageSize{664, 506};
constexpr PageSize kCustomPageSize{664, 616};
constexpr PageSize kInstallingPageSize{664, 464};
// Height of the picture area while installing (layout pixels).
constexpr int kInstallingDisplayHeight = 438;

// How long a window that a child installer took over from stays before it
// exits (the child shows its own window meanwhile).
constexpr std::chrono::milliseconds kChildHandOverDelayMs{1000};
// The delay is an atomic count of milliseconds. SetChildHandOverDelayForTesting writes it and
// OnChildInstallerNotifyWindowClose reads it, so the two may run on different threads without a
// race on the value.
std::atomic<long long> g_child_hand_over_delay_ms{kChildHandOverDelayMs.count()};

// The two apps whose install button also waits for enough disk space.
constexpr std::array<std::string_view, 2> kSpaceGatedAppIds = {"com.velmora.pcgame.hvkr.brelvon",
                                                               "com.velmora.pcgame.hvkr.brelvon.trud_client"};

// The same colour is given to both the enabled and the disabled text of the install button, so the
// text looks alike in either state.
constexpr ui::Argb kInstallButtonTextColour = 0xFFFFFFFF;

// These chevron images are for a plain expander button. PointExpander puts the chosen one on the
// normal, hot and pushed states alike.
constexpr const char* kExpandUpImage = "img/expand_up_btn_normal.png";
constexpr const char* kExpandDownImage = "img/expand_down_btn_normal.png";
// ShowCarouselPage gives the newly shown page's dot the enabled image and the previously shown
// page's dot the disabled image.
constexpr const char* kCarouselEnabledImage = "img/carousel_enable_btn.png";
constexpr const char* kCarouselDisabledImage = "img/carousel_disable_btn.png";

// These are private messages above WM_USER. HandleInstallMessage sends them to the child hand-over
// and to the AI-starter option.
constexpr platform::UINT kMsgChildInstallerReady = platform::WM_USER + 20;
constexpr platform::UINT kMsgShowAiStarter = platform::WM_USER + 21;

// The id is mapped to the matching element of kPageIds, so the returned view points at static
// storage and not at the caller's text. An unknown id gives an empty view, which SwitchPage takes
// as keeping the current page.
std::string_view CanonicalPage(std::string_view id) {
  for (std::string_view page : kPageIds) {
    if (page == id) return page;
  }
  return {};
}

// Controls looked up from the layout may be absent, so a null control is skipped.
void SetVisible(ui::Control* control, bool visible) {
  if (control != nullptr) control->SetVisible(visible);
}

// A null control is ignored. An image already in place is neither set again nor repainted.
void SetBkImageIfChanged(ui::Control* control, const std::string& image) {
  if (control == nullptr || control->GetBkImage() == image) return;
  control->SetBkImage(image);
  control->Invalidate();
}

// The report value for an option's new state.
const char* SetupText(bool enabled) { return enabled ? "enable" : "disable"; }

}  // namespace

// A zero or negative delay falls back to the 1000 ms default, so the delay can be shortened but
// never removed. For example, 0 ms stores 1000 and 50 ms stores 50.
void SetChildHandOverDelayForTesting(std::chrono::milliseconds delay) {
  g_child_hand_over_delay_ms = delay.count() > 0 ? delay.count() : kChildHandOverDelayMs.count();
}

ui::LRESULT InstallWindow::HandleInstallMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM /*l_param*/,
                                                bool& handled) {
  // handled starts true and only the default branch clears it, so messages not listed here go on
  // to the other handlers.
  handled = true;
  switch (message) {
    case kMsgInstallStatus:
      // The record posted with the message is recovered from w_param and passed on by reference.
      OnInstallCtrl(*TakeRecord<impl::InstallStatus>(w_param));
      return 0;
    case kMsgAppInstallCtrl:
      OnAppInstallCtrl(*TakeRecord<impl::AppInstallCtrl>(w_param));
      return 0;
    case kMsgInstallerParams:
      OnInstallerParamsChange(*TakeRecord<impl::InstallerParams>(w_param));
      return 0;
    case kMsgGroupCfgFetched:
      // Only wakes the loop: the cards read the new configuration when shown.
      return 0;
    case kMsgChildInstallerReady:
      OnChildInstallerNotifyWindowClose();
      return 0;
    case kMsgShowAiStarter:
      ShowAiStarterOption();
      return 0;
    case kMsgAppInfoArrived:
      OnAppInfoArrived();
      return 0;
    default:
      handled = false;
      return 0;
  }
}

// This runs on the window's thread. The task is told the child is ready, and then the thread
// sleeps for the hand-over delay (one second by default) before Exit. No window messages are
// processed during that sleep.
void InstallWindow::OnChildInstallerNotifyWindowClose() {
  LogFormat("recieve child installer msg. delay exit")();
  if (impl::InstallImpl* t = GetTask()) t->SetChildReady();
  std::this_thread::sleep_for(std::chrono::milliseconds(g_child_hand_over_delay_ms.load()));
  Exit();
}

// The label and the option are made visible and the option is selected. The choice is then stored
// as 1 in the global configuration.
void InstallWindow::ShowAiStarterOption() {
  LogFormat("fetch ai starter status is true")();
  SetVisible(ai_starter_label, true);
  if (ai_launcher_option != nullptr) {
    ai_launcher_option->SetVisible(true);
    ai_launcher_option->SetSelected(true, true);
  }
  g_global_config->SetEnableAiStarter(1);
}

void InstallWindow::OnDuiMsgNotify(ui::Notification& notification) {
  // Of the timer notifications, only the disk-space timer matters; other timers are ignored.
  if (notification.type == ui::kNotifyTimer) {
    if (notification.w_param == static_cast<std::uintptr_t>(space_timer_id)) RefreshDiskSpace();
    return;
  }
  // Apart from that timer, only click notifications that have a sender go on.
  if (notification.type != ui::kNotifyClick || notification.sender == nullptr) return;
  ui::Control* sender = notification.sender;
  const std::string& name = sender->GetName();

  if (name == "close_btn") {
    Close(1);
  } else if (name == "mini_btn") {
    SendMessage(ui::WM_SYSCOMMAND, ui::SC_MINIMIZE, 0);
    base::EventParams params;
    GetPageReports()->ReportClick(current_card, "mini_btn", params);
  } else if (name == "install_btn") {
    // The button is disabled before the install begins, so a repeated click cannot start a second
    // install.
    if (install_btn != nullptr) install_btn->SetEnabled(false);
    OnClickButtonInstall();
  } else if (name == "agreement_label") {
    OpenTermsPage();
  } else if (name == "policy_label") {
    OpenPrivacyPage();
  } else if (name == "config_req_btn") {
    OpenConfigRequirementPage();
  } else if (name == "expand_btn" || name == "expand_label") {
    // When the install path was given there is no custom page, so the expander does nothing.
    if (g_global_config->install_path_given) return;
    base::EventParams params;
    GetPageReports()->ReportClick(kStartCard, "expand_btn", params);
    SwitchPage(current_card, current_card == kStartCard ? kCustomCard : kStartCard, false);
  } else if (name == "browse_btn") {
    OnClickButtonBrowse();
  } else if (name == "authorize_option") {
    OnClickAuthorizeOption();
  } else if (name == "start_menu_option") {
    OnClickStartMenuOption();
  } else if (name == "desktop_link_option") {
    OnClickDesktopLinkOption();
  } else if (name == "auto_start_option") {
    OnClickAutoStartOption();
  } else if (name == "feedback_icon" || name == "feedback_label") {
    // The report is filed under the installing page with the name of the element clicked, either
    // the icon or the label.
    FeedbackTipBox::Show(window_handle.load(), current_card, GroupCfg());
    base::EventParams params;
    GetPageReports()->ReportClick(kInstallingCard, name, params);
  } else if (name == "ai_launcher_option") {
    OnClickAiLauncherOption();
  } else {
    // Any other click is checked against the carousel buttons, and the position of the matching
    // button chooses the carousel page.
    for (std::size_t i = 0; i < carousel_buttons.size(); ++i) {
      if (carousel_buttons[i] != nullptr && carousel_buttons[i] == sender) {
        ShowCarouselPage(i);
        break;
      }
    }
  }
}

namespace {

// The expander's chevron: the vector button turns, a plain button gets the
// arrow images of the direction.
void PointExpander(ui::Button* expander, bool up) {
  // The vector expander is recognised by dynamic_cast and turned; any other button falls through
  // to the images.
  if (expander == nullptr) return;
  if (auto* chevron = dynamic_cast<vector_ctrl::ExpandButton*>(expander)) {
    chevron->SetDirection(up ? vector_ctrl::Direction::kUp : vector_ctrl::Direction::kDown);
    return;
  }
  const char* image = up ? kExpandUpImage : kExpandDownImage;
  expander->SetNormalImage(image);
  expander->SetHotImage(image);
  expander->SetPushedImage(image);
  expander->Invalidate();
}

}  // namespace

void InstallWindow::ResizeToPage(int layout_width, int layout_height) {
  // Layout sizes are given at 96 DPI, and MulDiv scales them to the window's DPI. For example, 664
  // at 144 DPI becomes 664*144/96 = 996 pixels.
  ResizeClient(ui::MulDiv(layout_width, window_dpi, 96), ui::MulDiv(layout_height, window_dpi, 96));
}

ui::Size InstallWindow::LargestPageSize() const {
  // Without the custom-install page the start page is the largest.
  if (g_global_config->install_path_given) return ui::Size{kWindowWidth, kWindowHeightWithGivenPath};
  return ui::Size{kCustomPageSize.width, kCustomPageSize.height};
}

// The start and custom cards, both buttons and the carousel card are hidden. The picture area
// shrinks to kInstallingDisplayHeight, and the spacer, status line, progress bar and installing
// card are shown.
void InstallWindow::ShowInstallingPage() {
  ResizeToPage(kInstallingPageSize.width, kInstallingPageSize.height);
  SetVisible(install_start_card, false);
  SetVisible(custom_install_card, false);
  SetVisible(install_btn, false);
  SetVisible(complete_btn, false);
  SetVisible(installing_display_card, false);
  if (display_card != nullptr) display_card->SetFixedHeight(kInstallingDisplayHeight);
  SetVisible(GetPaintManager().FindControl("installing_spacer"), true);
  SetVisible(installing_precent_label, true);
  SetVisible(installing_progress, true);
  SetVisible(installing_card, true);
}

// Only four transitions do any work: start to custom, custom to start, start or custom to
// installing, and installing to complete. For any other pair, only current_card changes, and only
// when the target is a known id.
void InstallWindow::SwitchPage(std::string_view from, std::string_view to, bool start_legacy) {
  // When the pages are the same, nothing changes and nothing is reported.
  if (from == to) return;
  const std::string_view target = CanonicalPage(to);
  auto reports = GetPageReports();

  if (from == kStartCard && to == kCustomCard) {
    // On a reinstall the browse row is hidden, so the directory cannot be changed.
    if (IsReinstall()) {
      SetVisible(browse_label, false);
      SetVisible(browse_layout, false);
    }
    ResizeToPage(kCustomPageSize.width, kCustomPageSize.height);
    PointExpander(expand_btn, true);
    SetVisible(custom_install_card, true);
    // When kCtrlInstallProductEngine is set, the options panel stays hidden on the custom page.
    if ((g_global_config->ctrl_flags & kCtrlInstallProductEngine) != 0) SetVisible(options_panel, false);
    reports->ReportCustomInstallCardExposure(true);
  } else if (from == kCustomCard && to == kStartCard) {
    ResizeToPage(kStartPageSize.width, kStartPageSize.height);
    PointExpander(expand_btn, false);
    SetVisible(install_start_card, true);
    SetVisible(custom_install_card, false);
    reports->ReportCustomInstallCardExposure(false);
  } else if ((from == kStartCard || from == kCustomCard) && to == kInstallingCard) {
    ShowInstallingPage();
    reports->ReportInstallStartCardExposure(false, start_legacy);
    if (from == kCustomCard) reports->ReportCustomInstallCardExposure(false);
    reports->ReportInstallingCardExposure(true);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    // Reaching the complete page ends the installer: the page is never drawn.
    current_card = kCompleteCard;
    reports->ReportInstallingCardExposure(false);
    reports->ReportInstallCompleteCardExposure(true, true);
    CreateStoreShortcuts();
    // An unset pullup_type counts as 1. The protocol is therefore launched unless pullup_type is 0
    // or the installer was itself started by the protocol.
    if (g_global_config->source.pullup_type.value_or(1) != 0 && !g_global_config->launched_by_protocol) {
      LaunchProtocol();
    }
    Exit();
  }
  // An unknown target leaves current_card unchanged. A known target is stored as the kPageIds
  // element, so the view never outlives its text.
  current_card = target.empty() ? current_card : target;
}

void InstallWindow::ShowLogo() {
  // Both logo cards are hidden first; the rest runs only when an app is installed as well.
  SetVisible(main_logo_card, false);
  SetVisible(app_logo_card, false);
  if (!ShouldInstallApp()) return;
  if (app_install_name_label != nullptr) app_install_name_label->SetText(WideToUtf8(display_name));
  const int32_t app_type = g_global_config->source.app_type.value_or(0);
  // App types 2 and 3 take the run wording and types 5 and 7 the install wording. Every other
  // type, including an unset type read as 0, takes the combined wording.
  const bool run = app_type == 2 || app_type == 3;
  LogFormat("app type {}")(app_type);
  if (app_install_title_label != nullptr) {
    app_install_title_label->SetText(fmt::format("{}为你{}", "Pelrin", run ? "运行" : "安装"));
  }
  if (app_install_tips_label == nullptr) return;
  if ((g_global_config->ctrl_flags & kCtrlInstallProductEngine) != 0) {
    // With kCtrlInstallProductEngine set, the tips label is emptied and is not made visible.
    app_install_tips_label->SetText(std::string());
    return;
  }
  app_install_tips_label->SetVisible(true);
  const char* pattern = run                                 ? "1.安装{}——2.在电脑运行{}"
                        : (app_type == 5 || app_type == 7) ? "1.安装{}——2.在电脑安装{}"
                                                            : "1.安装{}——2.在电脑安装运行{}";
  // fmt::runtime is needed because the pattern is chosen at run time and so cannot be checked at
  // compile time.
  app_install_tips_label->SetText(fmt::format(fmt::runtime(pattern), "Pelrin", WideToUtf8(display_name)));
}

void InstallWindow::ShowCarouselPage(std::uint64_t index) {
  // If any carousel button is missing, nothing changes, not even carousel_index.
  for (ui::Button* button : carousel_buttons) {
    if (button == nullptr) return;
  }
  // Masking with 3 wraps any index into 0..3; for example, 5 & 3 = 1.
  const std::uint64_t i = index & 3u;
  SetBkImageIfChanged(carousel_buttons[carousel_index & 3u], kCarouselDisabledImage);
  SetBkImageIfChanged(carousel_buttons[i], kCarouselEnabledImage);
  // The built-in picture is the default. A downloaded picture replaces it only when every carousel
  // image is ready and the list has an entry at i. For example, with three ready images and i = 3,
  // the built-in picture stays.
  std::string picture = fmt::format("img/carousel_{}.png", i);
  const auto& carousel = g_global_config->carousel;
  bool all_ready = true;
  for (const CarouselImage& image : carousel) all_ready = all_ready && image.ready;
  if (i < carousel.size() && all_ready) picture = WideToUtf8(carousel[i].local_path);
  SetBkImageIfChanged(display_card, picture);
  carousel_index = i;
}

void InstallWindow::OnClickAuthorizeOption() {
  if (authorize_option == nullptr) return;
  // The click comes before the box flips: the new state is the opposite.
  const bool accepted = !authorize_option->IsSelected();
  g_global_config->terms_accepted = accepted;
  UpdateInstallButton(accepted);
  base::EventParams params{{"setup", SetupText(accepted)}};
  GetPageReports()->ReportClick(kStartCard, "authorize_option", params);
}

// For the two gated apps the button needs both the caller's flag and enough free space; other apps
// use the flag alone. An unset app id reads as empty and matches neither.
void InstallWindow::UpdateInstallButton(bool enable) {
  const std::string app_id = g_global_config->source.app_id.value_or("");
  bool gated = false;
  for (std::string_view id : kSpaceGatedAppIds) gated = gated || app_id == id;
  SetInstallButtonEnable(gated ? enable && space_enough : enable);
}

void InstallWindow::SetInstallButtonEnable(bool enable) {
  // Outside the start and custom pages the call is ignored, so a late disk-space refresh cannot
  // re-enable the button while installing.
  if (current_card != kStartCard && current_card != kCustomCard) return;
  if (install_btn == nullptr) return;
  install_btn->SetEnabled(enable);
  install_btn->SetTextColor(kInstallButtonTextColour);
  install_btn->SetDisabledTextColor(kInstallButtonTextColour);
  install_btn->Invalidate();
}

void InstallWindow::OnGroupCfgFetched() {
  // The group-configuration fetch comes here only once the window was made
  // (InstallUI's link), so InitWindow has run or is about to finish.
  {
    std::unique_lock lock(ready_mutex);
    // The calling thread waits on ready_cv until window_ready is set. The handle is read only
    // after that, and a null handle skips the post.
    ready_cv.wait(lock, [this] { return window_ready; });
  }
  const platform::HWND handle = window_handle.load();
  if (handle != nullptr) platform::PostMessageW(handle, kMsgGroupCfgFetched, 0, 0);
}

}  // namespace wrapper

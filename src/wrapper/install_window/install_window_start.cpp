// Start page, install button and directory choice of the installer window.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/event_sink.h"
#include "base/flow_event_params.h"
#include "base/install_layout.h"
#include "base/report_catalogue.h"
#include "base/install_paths.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "ipc/installer_state_message.h"
#include "platform/display.h"
#include "platform/paths.h"
#include "sysinfo/drive_tests.h"
#include "tool/self_update.h"
#include "ui/button.h"
#include "ui/container.h"
#include "ui/edit.h"
#include "ui/folder_chooser.h"
#include "ui/window_icon.h"
#include "ui/horizontal_layout.h"
#include "ui/label.h"
#include "ui/option.h"
#include "wrapper/card_catalogue.h"
#include "wrapper/install_window/install_window.h"
#include "wrapper/page_reports.h"

namespace wrapper {
namespace {

// The button text and agreement-row place when the command line gave the
// install path (the window is the short variant then).
constexpr const char* kUseNowText = "立即使用";
constexpr const char* kShortAgreementRowPos = "201,358,439,391";
// The free-space line: short of the required space, and enough.
constexpr ui::Argb kSpaceShortColour = 0xFFFF5F5D;
constexpr ui::Argb kSpaceEnoughColour = 0xFF888888;
// The disk badge of an accepted (solid-state) directory.
constexpr const char* kSsdBadgeText = "SSD";
constexpr const char* kSsdBadgePadding = "8,0,0,3";
// The device verdict that a hard-disk directory lowers, and what to.
constexpr int32_t kFullDeviceVerdict = 1;
constexpr int32_t kLiteDeviceVerdict = 2;
constexpr int32_t kNoDeviceVerdict = -1;
// MultiInst::GetClientType of the lite edition, which has nothing to install.
constexpr int32_t kLiteClientType = 1;
// "installer_stage" of the install button.
constexpr int32_t kInstallButtonStage = 4;

const char* SetupText(bool enabled) { return enabled ? "enable" : "disable"; }

uint32_t SelectedValue(const ui::Option* option) { return option != nullptr && option->IsSelected() ? 1 : 0; }

}  // namespace

void InstallWindow::ShowStartUI() {
  LogFormat("show start ui")();
  current_card = kStartCard;
  auto reports = GetPageReports();
  reports->ReportInstallStartCardExposure(true, install_mode_one);
  reports->ReportPageIn(kStartCard);
  if (config_req_btn != nullptr && config_req_btn->IsVisible()) {
    LogFormat("show config_req_btn")();
    base::EventParams params{{"legacy", "0"}};
    reports->ReportExposure(true, kStartCard, "config_req_btn", params);
  }
  start_page_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  if (g_global_config->use_outer_resource && ShouldInstallApp()) SetOuterIcon();

  if (!install_mode_one && g_global_config->auto_continue_count < 1) {
    ShowLogo();
    if (IsProductInstalled()) {
      if (expand_label != nullptr) expand_label->SetVisible(false);
      if (expand_btn != nullptr) expand_btn->SetVisible(false);
    }
    if (g_global_config->install_path_given) {
      if (expand_label != nullptr) expand_label->SetVisible(false);
      if (expand_btn != nullptr) expand_btn->SetVisible(false);
      if (install_btn != nullptr) install_btn->SetText(kUseNowText);
      if (install_start_card != nullptr) install_start_card->SetAttribute("pos", kShortAgreementRowPos);
    }
    UpdateInstallButton(authorize_option != nullptr && authorize_option->IsSelected());
    if (install_start_card != nullptr) install_start_card->SetVisible(true);
    if (custom_install_card != nullptr) custom_install_card->SetVisible(false);
    return;
  }
  // Install mode 1, or an install continued after a restart: nobody clicks.
  OnClickButtonInstall();
}

void InstallWindow::OnClickButtonInstall() {
  SwitchPage(current_card, kInstallingCard, install_mode_one);

  if (GetTask() == nullptr) {
    // Nothing to install: the product is in place.
    if (IsProductInstalled() && MultiInst::Instance().GetClientType() == kLiteClientType) {
      CardCall call;
      call.owner = window_handle.load();
      call.source_card_id = std::string(current_card);
      call.group_cfg = GroupCfg();
      ShowCard(CardKind::kLiteVersionRefuse, call);
      // The refused install ends here: no completion may run after it.
      Exit();
      return;
    }
    impl::InstallStatus installing;
    installing.state = impl::kStateInstalling;
    NotifyInstallCtrl(installing);
    impl::InstallStatus complete;
    complete.state = impl::kStateComplete;
    NotifyInstallCtrl(complete);
    return;
  }

  GlobalConfig& config = *g_global_config;
  const WString install_dir = !config.install_path_given && install_path_edit != nullptr
                                  ? Utf8ToWide(install_path_edit->GetText())
                                  : config.install_layout.Get().install_dir;
  config.install_layout.Set(base::InstallLayoutBeside(install_dir));

  {
    // The window's fetches copy the source on their threads meanwhile.
    std::lock_guard lock(config.ai_starter_mutex);
    config.source.create_desktop_link = SelectedValue(desktop_link_option);
    config.source.create_start_menu_link = SelectedValue(start_menu_option);
    config.source.auto_start_market = SelectedValue(auto_start_option);
  }
  config.SetEnableAiStarter(SelectedValue(ai_launcher_option));

  const DiskInfo disk = GetDirectoryDiskInfo(install_dir);

  const int32_t verdict = config.ai_starter_status.valid() ? config.ai_starter_status.get().code : kNoDeviceVerdict;
  if (verdict == kFullDeviceVerdict && !disk.ssd) {
    config.device_condition_override = kLiteDeviceVerdict;
    LogFormat("non-ssd detected, override pelrin satisfied from {} to 2")(verdict);
  } else {
    LogFormat("pelrin satisfied no override, original={}, isSSD={}")(verdict, disk.ssd);
  }

  if (config.install_ui == 1) {
    // The app store knows the window by its handle, as a 32-bit value.
    const auto handle = static_cast<int32_t>(static_cast<uint32_t>(platform::HandleToNumber(window_handle.load())));
    SendInstallerState("start_install", config.sdk_product, handle);
  }

  if (!StartTaskThread()) LogFormat("install task thread not started")();

  base::EventParams click{
      {"setup_create_start_menu_link", SetupText(config.source.create_start_menu_link.value_or(0) != 0)},
      {"setup_create_desktop_link", SetupText(config.source.create_desktop_link.value_or(0) != 0)},
      {"setup_auto_start_market", SetupText(config.source.auto_start_market.value_or(0) != 0)},
  };
  GetPageReports()->ReportClick(kStartCard, "install_btn", click);
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const auto duration_ms = static_cast<int32_t>((now_ns - start_page_time) / 1'000'000);
  const auto catalogue = base::Catalogue();
  catalogue->ReportInstallerStage(kInstallButtonStage, false, 0, duration_ms, 0);
  catalogue->ReportInstallToDisk(WideToUtf8(disk.root), disk.ssd, disk.enough,
                                 disk.root == config.chosen_disk_root.Get(), config.source.app_id.value_or(""),
                                 std::to_string(disk.total));
}

void InstallWindow::OnClickButtonBrowse() {
  for (;;) {
    base::EventParams params;
    GetPageReports()->ReportClick(kCustomCard, "browse_btn", params);
    const ui::BrowseAnswer answer = ui::BrowseForFolder(this, std::string());
    if (!answer.asked) {
      // Nothing showed: the user is told why the button did nothing.
      CardCall call;
      call.owner = window_handle.load();
      call.source_card_id = std::string(current_card);
      call.group_cfg = GroupCfg();
      (void)ShowCard(CardKind::kNoFolderDialog, call);
      return;
    }
    const std::optional<WString>& folder = answer.folder;
    if (!folder || folder->empty()) return;
    if (!IsUsableDirectory(*folder)) return;
    const WString dir = base::JoinPath(*folder, base::kInstallFolderName);

    CardCall call;
    call.owner = window_handle.load();
    call.source_card_id = std::string(current_card);
    call.group_cfg = GroupCfg();
    const WChar letter = (*folder)[0];
    if (!sysinfo::IsNtfsOrRefsDrive(letter)) {
      call.content_arg = WideToUtf8(WString(1, letter));
      ShowCard(CardKind::kRemovableTip, call);
      return;
    }
    const DiskInfo disk = GetDirectoryDiskInfo(dir);
    if (!disk.ssd || !disk.enough) {
      const CardKind kind = !disk.ssd ? CardKind::kInstallSsdTip : CardKind::kInstallSsdLowSpaceTip;
      // "重新选择" answers 2: the folder dialog opens again.
      if (ShowCard(kind, call) == kCardResultCancel) continue;
      return;
    }

    if (install_path_edit != nullptr) install_path_edit->SetText(WideToUtf8(dir));
    install_dir_text = dir;
    RefreshDiskSpace();
    if (disk_label != nullptr) {
      disk_label->SetText(kSsdBadgeText);
      disk_label->SetAttribute("textpadding", kSsdBadgePadding);
      disk_label->NeedParentUpdate();
      disk_label->Invalidate();
    }
    return;
  }
}

namespace {

// The option handlers: the click comes before the box flips, so the new
// state is the opposite of what the box shows.
struct OptionRule {
  const char* element;
  std::optional<uint32_t> InstallSource::*stored;
  bool marks_desktop_choice;
};
constexpr OptionRule kStartMenuRule{"start_menu_option", &InstallSource::create_start_menu_link, false};
constexpr OptionRule kDesktopLinkRule{"desktop_link_option", &InstallSource::create_desktop_link, true};
constexpr OptionRule kAutoStartRule{"auto_start_option", &InstallSource::auto_start_market, false};

void ApplyOptionClick(const ui::Option* option, const OptionRule& rule) {
  if (option == nullptr) return;
  const bool selected = !option->IsSelected();
  g_global_config->source.*rule.stored = selected ? 1u : 0u;
  if (rule.marks_desktop_choice) g_global_config->desktop_link_user_set = true;
  base::EventParams params{{"setup", SetupText(selected)}};
  GetPageReports()->ReportClick(kCustomCard, rule.element, params);
}

}  // namespace

void InstallWindow::OnClickStartMenuOption() { ApplyOptionClick(start_menu_option, kStartMenuRule); }

void InstallWindow::OnClickDesktopLinkOption() { ApplyOptionClick(desktop_link_option, kDesktopLinkRule); }

void InstallWindow::OnClickAutoStartOption() { ApplyOptionClick(auto_start_option, kAutoStartRule); }

void InstallWindow::RefreshDiskSpace() {
  // The drives only: the app information comes from its own fetch.
  g_global_config->RefreshDiskInfoList();
  if (space_info_layout == nullptr || left_space_label == nullptr || authorize_option == nullptr ||
      !space_info_layout->IsVisible()) {
    return;
  }
  left_space_label->SetText(WideToUtf8(FreeSpaceText(install_dir_text)));
  space_enough = GetDirectoryDiskInfo(install_dir_text).free >= g_global_config->required_disk_space;
  left_space_label->SetTextColor(space_enough ? kSpaceEnoughColour : kSpaceShortColour);
  UpdateInstallButton(authorize_option->IsSelected());
}

void InstallWindow::SetOuterIcon() {
  // LoadImageW with LR_DEFAULTSIZE: the system's large-icon size.
  const int cx = platform::GetSystemMetrics(platform::SM_CXICON);
  const int cy = platform::GetSystemMetrics(platform::SM_CYICON);
  // The app id comes from the command line or the app store: it names a
  // folder here only when it is one plain name.
  const std::string app_id = g_global_config->source.app_id.value_or("");
  const std::optional<std::filesystem::path> host =
      tool::IsSafeFolderName(app_id) ? platform::ToHostPath(tool::GetInstallerResPath(app_id, "app.ico"))
                                     : std::nullopt;
  std::optional<ui::IconImage> icon = host ? ui::LoadIconFile(*host, cx, cy) : std::nullopt;
  if (!icon) {
    LogFormat("try load outer icon failed")();
    return;
  }
  LogFormat("try set outer icon")();
  auto shared = std::make_shared<const ui::IconImage>(std::move(*icon));
  SetIcon(ui::ICON_BIG, shared);
  SetIcon(ui::ICON_SMALL, shared);
}

}  // namespace wrapper

// Layout set-up of the installer window.
#include <fmt/format.h>

#include <string_view>
#include <variant>

#include "base/logger.h"
#include "global_config/global_config.h"
#include "platform/file_ops.h"
#include "platform/host_facts.h"
#include "platform/paths.h"
#include "platform/volumes.h"
#include "sysinfo/drive_tests.h"
#include "sysinfo/machine_probes.h"
#include "tool/self_update.h"
#include "ui/button.h"
#include "ui/container.h"
#include "ui/edit.h"
#include "ui/horizontal_layout.h"
#include "ui/image_cache.h"
#include "ui/label.h"
#include "ui/option.h"
#include "wrapper/install_window/install_window.h"
#include "wrapper/page_reports.h"

namespace wrapper {
namespace {

// Used by ShowInitialLogo only when neither an outer-resource logo nor a downloaded app logo
// decodes.
constexpr std::string_view kDefaultAppLogo = "img/sdk_qiv.png";
// File name looked up inside the installer resource folder of the app id
// (tool::GetInstallerResPath).
constexpr std::string_view kOuterAppLogo = "img/app_logo.png";
// Text colour of the free-space label while the drive's free space is below the required space;
// the next colour is used otherwise (ARGB, alpha first).
constexpr ui::Argb kSpaceShortColour = 0xFFFF5F5D;
constexpr ui::Argb kSpaceEnoughColour = 0xFF888888;
// Layout pixels the option and agreement labels gain for the longer ARM64
// brand line.
constexpr int kArm64LabelWidening = 10;
// ShowBrandHint puts this line on ARM64 machines and the next one on every other architecture.
constexpr char kBrandHintArm64[] = "Pelrin｜Powered by Quarin X Series";
constexpr char kBrandHintOther[] = "Pelrin｜Powered by Orvane Bridge Technology";
// Text padding of the disk badge; the SSD and HDD badges get different padding
// (ShowDiskKindBadge).
constexpr ui::Rect kSsdBadgePadding{8, 0, 0, 3};
constexpr ui::Rect kHddBadgePadding{4, 0, 0, 3};

// The image attribute that names the file `path` (UTF-8 Windows path).
std::string ImageAttribute(const WString& path) { return ui::ImageAttributeOfFile(platform::ToUtf8(path)); }

// Selects as a click would (the kit's selection notification goes out).
void SelectOption(ui::Option* option, std::optional<uint32_t> value) {
  // A missing value counts as 0: nullopt or 0 leaves the option unselected, and any other value,
  // such as 2, selects it.
  option->SetSelected(value.value_or(0) != 0, true);
}

}  // namespace

// Table-driven lookup: each row names a layout control and the member it fills. A missing optional
// control leaves its member null, and a missing required one makes the lookup fail.
bool InstallWindow::FindLayoutControls() {
  using Slot = std::variant<ui::Container* InstallWindow::*, ui::Label* InstallWindow::*,
                            ui::Button* InstallWindow::*, ui::Option* InstallWindow::*, ui::Edit* InstallWindow::*,
                            ui::HorizontalLayout* InstallWindow::*>;
  // One control to find: its layout name, whether it is required, and the member pointer that
  // receives it.
  struct ControlRow {
    std::string_view name;
    bool required;  // the code uses it without a null test
    Slot slot;
  };
  // Each control is found as its member's kind; another kind counts as
  // missing.
  static const ControlRow kControls[] = {
      {"display_card", false, &InstallWindow::display_card},
      {"mini_btn", false, &InstallWindow::mini_btn},
      {"main_display_card", false, &InstallWindow::main_display_card},
      {"main_logo_card", false, &InstallWindow::main_logo_card},
      {"title_tag_label", true, &InstallWindow::title_tag_label},
      {"main_logo_tag_label", true, &InstallWindow::main_logo_tag_label},
      {"app_logo_card", false, &InstallWindow::app_logo_card},
      {"app_label", false, &InstallWindow::app_label},
      {"app_install_name_label", false, &InstallWindow::app_install_name_label},
      {"app_install_title_label", false, &InstallWindow::app_install_title_label},
      {"app_install_tips_label", false, &InstallWindow::app_install_tips_label},
      {"installing_display_card", false, &InstallWindow::installing_display_card},
      {"expand_btn", false, &InstallWindow::expand_btn},
      {"expand_label", false, &InstallWindow::expand_label},
      {"custom_install_card", false, &InstallWindow::custom_install_card},
      {"browse_label", false, &InstallWindow::browse_label},
      {"browse_layout", false, &InstallWindow::browse_layout},
      {"install_path_edit", true, &InstallWindow::install_path_edit},
      {"browse_btn", false, &InstallWindow::browse_btn},
      {"start_menu_option", true, &InstallWindow::start_menu_option},
      {"start_menu_label", false, &InstallWindow::start_menu_label},
      {"desktop_link_option", true, &InstallWindow::desktop_link_option},
      {"desktop_link_label", false, &InstallWindow::desktop_link_label},
      {"auto_start_option", true, &InstallWindow::auto_start_option},
      {"auto_start_label", false, &InstallWindow::auto_start_label},
      {"ai_launcher_option", true, &InstallWindow::ai_launcher_option},
      {"ai_starter_label", false, &InstallWindow::ai_starter_label},
      {"options_panel", false, &InstallWindow::options_panel},
      {"feedback_icon", false, &InstallWindow::feedback_icon},
      {"feedback_label", false, &InstallWindow::feedback_label},
      {"install_complete_card", false, &InstallWindow::install_complete_card},
      {"complete_btn", false, &InstallWindow::complete_btn},
      {"installing_brand_hint", true, &InstallWindow::installing_brand_hint},
      {"need_space_label", false, &InstallWindow::need_space_label},
      {"left_space_label", false, &InstallWindow::left_space_label},
      {"space_info_layout", false, &InstallWindow::space_info_layout},
      {"disk_label", false, &InstallWindow::disk_label},
  };
  ui::PaintManager& manager = GetPaintManager();
  // The required controls that were not found, joined with ", " (e.g. "install_path_edit,
  // start_menu_option").
  std::string missing;
  for (const ControlRow& row : kControls) {
    // std::visit calls the lambda with the member pointer's own type, so each control is looked up
    // as that member's type.
    const bool found = std::visit(
        [&](auto member) {
          using Kind = std::remove_pointer_t<std::remove_reference_t<decltype(this->*member)>>;
          // The member is written even when the lookup fails, so it is null rather than stale.
          this->*member = manager.FindControlAs<Kind>(row.name);
          return this->*member != nullptr;
        },
        row.slot);
    // Only required rows are listed; a missing optional control never fails the lookup.
    if (row.required && !found) missing += (missing.empty() ? "" : ", ") + std::string(row.name);
  }
  // The carousel's four buttons are "carousel_0_btn" to "carousel_3_btn". None is required, so an
  // absent one stays null.
  for (std::size_t i = 0; i < carousel_buttons.size(); ++i) {
    carousel_buttons[i] = manager.FindControlAs<ui::Button>(fmt::format("carousel_{}_btn", i));
  }
  if (!missing.empty()) {
    // The layout is embedded in the program: a required control that is
    // missing is a broken build, which must not come up half working.
    create_error_ = fmt::format("{}: required controls missing: {}", GetSkinFile(), missing);
    LogFormat("layout error. {}")(create_error_);
    return false;
  }
  return true;
}

// The controls must all be found before anything below touches them. window_ready is set only once
// the whole set-up has run, and an early return leaves it false.
void InstallWindow::InitWindow() {
  FindControls();
  if (!FindLayoutControls()) return;  // the kit refuses the window (create_error_)

  // A copy of the install source, so the fields read below cannot change under the set-up.
  const InstallSource source = g_global_config->SourceSnapshot();
  title_tag_label->SetVisible(false);
  main_logo_tag_label->SetVisible(false);
  // The folder edit starts from the configuration's install folder; browsing later changes
  // install_dir_text, not the configuration.
  install_dir_text = g_global_config->install_layout.Get().install_dir;
  install_path_edit->SetText(platform::ToUtf8(install_dir_text));
  SelectOption(start_menu_option, source.create_start_menu_link);
  SelectOption(desktop_link_option, source.create_desktop_link);
  SelectOption(auto_start_option, source.auto_start_market);
  SelectOption(ai_launcher_option, source.enable_ai_starter);

  ShowInitialLogo(source);

  // Shown only when the device check offers the AI starter (WM_USER+21).
  if (ai_starter_label != nullptr) ai_starter_label->SetVisible(false);
  // The option is required, so it needs no null test, unlike its label.
  ai_launcher_option->SetVisible(false);

  ShowBrandHint();
  ShowDiskSpaceLine();

  // The config-requirements button stays only for app type 1; a missing type counts as 0 and hides
  // it.
  if (source.app_type.value_or(0) != 1 && config_req_btn != nullptr) config_req_btn->SetVisible(false);

  ShowDiskKindBadge();

  {
    // The flag is set under ready_mutex so a waiter on ready_cv cannot miss it; the notification
    // follows once the lock is released.
    std::lock_guard lock(ready_mutex);
    window_ready = true;
  }
  ready_cv.notify_all();
}

// Picks the logo in order: the outer resource folder's app_logo.png for the app id, then the logo
// FetchAppDetail downloaded, then the default logo.
void InstallWindow::ShowInitialLogo(const InstallSource& source) {
  const std::string app_id = source.app_id.value_or(std::string());
  if (g_global_config->use_outer_resource && !app_id.empty()) {
    // The app id comes from outside; it names a folder only when it cannot
    // lead the path elsewhere.
    if (!tool::IsSafeFolderName(app_id)) {
      LogFormat("app id \"{}\" is no folder name. default logo")(app_id);
    } else {
      const WString path = tool::GetInstallerResPath(app_id, std::string(kOuterAppLogo));
      LogFormat("use temp logo. path {}")(platform::ToUtf8(path));
      platform::WinError error = platform::ERROR_SUCCESS;
      // `error` is filled only when the attributes cannot be read, and it is the code logged
      // below.
      const bool exists = platform::GetFileAttributes(path, &error) != platform::INVALID_FILE_ATTRIBUTES;
      // A file that exists but does not decode as an image falls through to the downloaded or
      // default logo.
      if (exists && ui::ImageFileDecodes(platform::ToUtf8(path))) {
        LogFormat("logo exist. use it")();
        if (app_label != nullptr) app_label->SetBkImage(ImageAttribute(path));
        return;
      }
      // A file that is no PNG would show as nothing: the default logo is
      // better.
      LogFormat("warning. logo not exit. ec {}")(exists ? -1 : static_cast<int>(error));
    }
  }
  // app_label is optional: without it there is nowhere to show a logo.
  if (app_label == nullptr) return;
  if (!app_logo_path.empty() && ui::ImageFileDecodes(platform::ToUtf8(app_logo_path))) {
    app_label->SetBkImage(ImageAttribute(app_logo_path));
  } else {
    app_label->SetBkImage(std::string(kDefaultAppLogo));
  }
}

void InstallWindow::ShowBrandHint() {
  // On ARM64 the six labels are widened by kArm64LabelWidening layout pixels each for the longer
  // brand line; a missing label is skipped.
  if (sysinfo::GetNativeProcessorArchitecture(true) == platform::kProcessorArchitectureArm64) {
    for (ui::Label* label : {service_notice_label, read_agree_label, start_menu_label, desktop_link_label,
                             auto_start_label, ai_starter_label}) {
      // Fixed widths are kept in layout units here, so no unscaling is needed.
      if (label != nullptr) label->SetFixedWidth(label->GetFixedWidth() + kArm64LabelWidening);
    }
    // installing_brand_hint is required, so it is used without a null test.
    installing_brand_hint->SetText(kBrandHintArm64);
  } else {
    installing_brand_hint->SetText(kBrandHintOther);
  }
}

// Hides the whole space line when no required space is known (0) or either label is missing.
// Otherwise it starts the label's refresh timer and fills both labels.
void InstallWindow::ShowDiskSpaceLine() {
  const uint64_t required = g_global_config->required_disk_space;
  if (required == 0 || need_space_label == nullptr || left_space_label == nullptr) {
    if (space_info_layout != nullptr) space_info_layout->SetVisible(false);
    return;
  }
  // Timer id space_timer_id (2) fires every space_timer_ms (3000 ms) on left_space_label.
  GetPaintManager().SetTimer(left_space_label, static_cast<std::uintptr_t>(space_timer_id),
                             static_cast<unsigned>(space_timer_ms));
  ShowRequiredSpace(required);
  const WString install_dir = g_global_config->install_layout.Get().install_dir;
  left_space_label->SetText(platform::ToUtf8(FreeSpaceText(install_dir)));
  // E.g. required 2 000 000 000 bytes and free 1 500 000 000 bytes: space_enough is false and the
  // label takes kSpaceShortColour.
  space_enough = GetDirectoryDiskInfo(install_dir).free >= required;
  left_space_label->SetTextColor(space_enough ? kSpaceEnoughColour : kSpaceShortColour);
  // Passes whether the agreement option is selected; a missing authorize_option counts as not
  // selected.
  UpdateInstallButton(authorize_option != nullptr && authorize_option->IsSelected());
}

void InstallWindow::ShowRequiredSpace(uint64_t required) {
  if (need_space_label == nullptr) return;
  // The required-space caption followed by FormatSize's "%.2f %s" of the byte count.
  need_space_label->SetText(platform::ToUtf8(u"所需剩余空间" + FormatSize(required)));
}

// Runs on the window thread for kMsgAppInfoArrived; required_disk_space may have been 0 until the
// fetch set it.
void InstallWindow::OnAppInfoArrived() {
  LogFormat("app information arrived, required space {}")(g_global_config->required_disk_space.load());
  ShowRequiredSpace(g_global_config->required_disk_space);
  RefreshDiskSpace();
}

void InstallWindow::ShowDiskKindBadge() {
  if (disk_label == nullptr) return;
  const bool ssd = GetDirectoryDiskInfo(g_global_config->install_layout.Get().install_dir).ssd;
  disk_label->SetText(ssd ? "SSD" : "HDD");
  disk_label->SetTextPadding(ssd ? kSsdBadgePadding : kHddBadgePadding);
  // A new text and padding can change the badge's size, so its parent is laid out again.
  disk_label->NeedParentUpdate();
  disk_label->Invalidate();
}

void InstallWindow::OnClickAiLauncherOption() {
  if (ai_launcher_option == nullptr) return;
  // The click comes before the kit flips the box.
  const bool enable = !ai_launcher_option->IsSelected();
  g_global_config->SetEnableAiStarter(enable ? 1 : 0);
  // Reported as "enable" or "disable", matching the value just stored.
  base::EventParams params{{"setup", enable ? "enable" : "disable"}};
  GetPageReports()->ReportClick("custom_install_card", "ai_launcher_option", params);
}

void FetchAppInfoForWindow(platform::HWND window, std::chrono::milliseconds retry,
                           const base::CancellationToken& cancel) {
  // E.g. two empty answers and then a full one give two waits of `retry` and one post. A cancel
  // during a wait ends the loop at once, because WaitFor returns true.
  while (!cancel.IsCancelled()) {
    if (g_global_config->LoadAppInfo()) {
      // Checked again because the request may have outlasted a cancel; the post's result is
      // ignored, so a window already gone gets nothing.
      if (!cancel.IsCancelled()) (void)platform::PostMessageW(window, kMsgAppInfoArrived, 0, 0);
      return;
    }
    if (cancel.WaitFor(retry)) return;
  }
}

DiskInfo GetDirectoryDiskInfo(const WString& directory) {
  if (directory.empty()) LogFormat("install_directory empty!")();
  // A copy of the configuration's disk list is searched by the drive letter, the first code unit
  // of the root and of the directory.
  const std::vector<DiskInfo> disks = g_global_config->disk_list.Get();
  for (const DiskInfo& disk : disks) {
    // The list holds upper-case roots: a lower-case drive letter is measured
    // directly below, as the comparison is by code unit.
    if (!disk.root.empty() && !directory.empty() && disk.root.front() == directory.front()) return disk;
  }
  LogFormat("not found in disk_info_list. install_directory:{}")(platform::ToUtf8(directory));
  DiskInfo info;
  info.root = directory;
  // The volume that holds the directory, which need not exist yet.
  const WString root = directory.substr(0, platform::WindowsPathRootLength(directory));
  // When the query fails, total and free keep DiskInfo's defaults.
  if (const auto space = platform::GetDiskFreeSpace(root)) {
    info.total = space->total;
    // The space the calling user may use, which quotas can make smaller than the drive's free
    // space.
    info.free = space->free_to_caller;
  }
  info.system = sysinfo::IsPathOnSystemDrive(directory);
  info.ssd = sysinfo::IsPathOnSsd(directory);
  info.usb = sysinfo::IsPathOnUsb(directory);
  // True when the required space is 0 or fits in the measured free space.
  info.enough = g_global_config->required_disk_space <= info.free;
  return info;
}

// Uses the first caption when free space is below the required space, and the second otherwise;
// with required space 0 it is always the second.
WString FreeSpaceText(const WString& directory) {
  const uint64_t free = GetDirectoryDiskInfo(directory).free;
  return (free < g_global_config->required_disk_space ? u"剩余" : u"可用空间") + FormatSize(free);
}

}  // namespace wrapper

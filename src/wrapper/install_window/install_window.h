#pragma once
// InstallWindow: the installer's one main window (shared ownership: the
// entry makes it with Create, hands it the task and calls Exec, which
// returns when the window has closed). It builds the main layout
// "kivora_install_ui.xml", shows the start page, the installing page and
// the completion, shows the task's and the app store's status, and hands
// over to the product at the end.
//
// Source files, one per concern: install_window.cpp (creation, placement,
// carousel), install_window_layout.cpp (layout set-up),
// install_window_status.cpp (task and app status display),
// install_window_pages.cpp (control events and pages),
// install_window_start.cpp (start page, install button, directory choice),
// install_window_complete.cpp (completion and hand-over).
//
// Threads: every handler runs on the window's thread, which never waits on
// the network; the Notify operations and GetWindowHandle run on any thread
// and only post copies (InstallUI::PostRecord). The carousel download runs
// on the window fetches' worker (window_fetches.h) and writes only
// GlobalConfig::carousel; so does the app information's fetch, which writes
// only the configuration's app information and tells the window by handle
// (kMsgAppInfoArrived). The window's release cancels both without waiting,
// the program's shut-down cancels them and waits for them. The
// environment-check watcher reports only through NotifyInstallCtrl.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "global_config/startup_records.h"
#include "impl/control_messages.h"
#include "impl/install_status.h"
#include "platform/wide.h"
#include "tool/check_environment.h"
#include "wrapper/card_catalogue.h"
#include "wrapper/install_ui.h"
#include "wrapper/install_window/posted_records.h"
#include "wrapper/install_window/product_exit_watch.h"

struct InstallSource;

namespace ui {
class Edit;
class HorizontalLayout;
}  // namespace ui

namespace wrapper {

// creation, placement and carousel
// The window's size in layout pixels (scaled by the screen's DPI over
// kWindowLayoutDpi); lower when the install path was given (no custom install).
inline constexpr int kWindowWidth = 664;
inline constexpr int kWindowHeight = 506;
inline constexpr int kWindowHeightWithGivenPath = 486;
inline constexpr int kWindowLayoutDpi = 96;
// Posted by a child installer to its parent installer's window once it has
// taken over (the parent then exits).
inline constexpr platform::UINT kMsgToParentInstaller = platform::WM_USER + 20;
// The product version from which on the product runs the environment check.
inline constexpr char16_t kEnvCheckMinVersion[] = u"3.0.91.0";
// The carousel's pictures and the app's logo come with no listed size and
// are tens or hundreds of KiB: 8 MiB is far above any real one, and a larger
// answer is refused before it fills the disk (and not asked again).
inline constexpr std::uint64_t kMaxImageBytes = 8 * 1024 * 1024;

class InstallWindow : public InstallUI {
 public:
  // Makes the window object and registers its IPC control handlers (the
  // object is complete by then). The window itself appears in Exec.
  [[nodiscard]] static std::shared_ptr<InstallWindow> Create();

  InstallWindow();
  ~InstallWindow() override;

  // Creation, placement and carousel.
  void Exec() override;
  // The completion hand-over: launch through the pseudo-protocol when
  // asked, then Exit.
  void HandOver();

  // IInstallNotify: the Notify operations post copies (any thread); the On
  // operations act on them (window thread).
  void NotifyInstallCtrl(const impl::InstallStatus& status) override;
  void NotifyAppInstallCtrl(const impl::AppInstallCtrl& ctrl) override;
  void NotifyInstallerParamsChange(const impl::InstallerParams& params) override;
  platform::HWND GetWindowHandle() override;
  void OnInstallCtrl(const impl::InstallStatus& status) override;
  void OnAppInstallCtrl(const impl::AppInstallCtrl& ctrl) override;
  void OnInstallerParamsChange(const impl::InstallerParams& params) override;
  // States 9 and 10: true when the result is to be ignored.
  [[nodiscard]] bool HandleCheckEnvironmentResult(int state);

  // Control events and pages.
  void SwitchPage(std::string_view from, std::string_view to, bool start_legacy);
  void ShowLogo();
  void ShowCarouselPage(std::uint64_t index);
  void OnChildInstallerNotifyWindowClose();
  void ShowAiStarterOption();

  // Start page, install button and directory choice.
  void ShowStartUI();
  void OnClickButtonInstall();
  void OnClickButtonBrowse();
  void OnClickStartMenuOption();
  void OnClickDesktopLinkOption();
  void OnClickAutoStartOption();
  void RefreshDiskSpace();

  // Layout set-up.
  void OnClickAiLauncherOption();

  // Completion and hand-over.
  void OnCheckEnvironmentFailed(const impl::InstallStatus& status);
  void FetchAppDetail();

 protected:
  std::string GetWindowClassName() const override;
  std::string GetSkinFile() override;
  void InitWindow() override;

  void OnGroupCfgFetched() override;
  void SetInstallButtonEnable(bool enable) override;
  void UpdateInstallButton(bool enable) override;
  ui::LRESULT HandleInstallMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param,
                                   bool& handled) override;
  void OnDuiMsgNotify(ui::Notification& notification) override;
  void OnClickAuthorizeOption() override;
  [[nodiscard]] ui::Size LargestPageSize() const override;

  // Controls of the layout set-up (null until InitWindow).
  ui::Container* display_card = nullptr;
  ui::Container* main_display_card = nullptr;
  ui::Container* main_logo_card = nullptr;
  ui::Label* title_tag_label = nullptr;
  ui::Label* main_logo_tag_label = nullptr;
  ui::Container* app_logo_card = nullptr;
  ui::Label* app_label = nullptr;
  ui::Label* app_install_name_label = nullptr;
  ui::Label* app_install_title_label = nullptr;
  ui::Label* app_install_tips_label = nullptr;
  ui::Container* installing_display_card = nullptr;
  ui::Button* expand_btn = nullptr;
  ui::Button* expand_label = nullptr;
  ui::Container* custom_install_card = nullptr;
  ui::Label* browse_label = nullptr;
  ui::HorizontalLayout* browse_layout = nullptr;
  ui::Edit* install_path_edit = nullptr;
  ui::Button* browse_btn = nullptr;
  ui::Option* start_menu_option = nullptr;
  ui::Label* start_menu_label = nullptr;
  ui::Option* desktop_link_option = nullptr;
  ui::Label* desktop_link_label = nullptr;
  ui::Option* auto_start_option = nullptr;
  ui::Label* auto_start_label = nullptr;
  ui::Option* ai_launcher_option = nullptr;
  ui::Label* ai_starter_label = nullptr;
  ui::Container* options_panel = nullptr;
  ui::Button* feedback_icon = nullptr;
  ui::Button* feedback_label = nullptr;
  ui::Container* install_complete_card = nullptr;
  ui::Button* complete_btn = nullptr;
  ui::Label* installing_brand_hint = nullptr;
  ui::Label* need_space_label = nullptr;
  ui::Label* left_space_label = nullptr;
  ui::HorizontalLayout* space_info_layout = nullptr;
  ui::Label* disk_label = nullptr;

  std::uint64_t carousel_index = 0;
  std::array<ui::Button*, 4> carousel_buttons{};
  WindowFetch carousel_fetch;
  WindowFetch app_info_fetch;
  int space_timer_id = 2;
  int space_timer_ms = 3000;
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  bool window_ready = false;  // under ready_mutex
  // The environment-check watch after an install; empty before it starts
  // and once it was stopped.
  std::unique_ptr<diagnosis::EnvironmentCheckWatcher> env_watcher;
  bool env_check_handled = false;
  WString app_logo_path;
  bool space_enough = true;
  // The install folder the folder edit shows, for its free-space line: the
  // configuration's at first, then what the user browsed to. Not a copy of
  // the configuration's install layout: it is the choice still open, which
  // only the start hands on as that layout (OnClickButtonInstall).
  WString install_dir_text;

  // creation, placement and carousel
  // The big and small icon from the program's own icon group.
  void ApplyWindowIcon();
  // Tells a parent installer (GlobalConfig::parent_installer_window) that
  // this installer has taken over.
  void NotifyParentInstaller();

  // layout set-up
  // Finds the controls of the layout set-up; false (create_error_ set, so
  // the kit refuses the window) when a required one is missing.
  [[nodiscard]] bool FindLayoutControls();
  void ShowInitialLogo(const InstallSource& source);
  void ShowBrandHint();
  void ShowDiskSpaceLine();
  void ShowRequiredSpace(uint64_t required);
  // The app information came (kMsgAppInfoArrived): the space line anew.
  void OnAppInfoArrived();
  void ShowDiskKindBadge();

  // control events and pages; start page, install button and directory choice
  void ResizeToPage(int layout_width, int layout_height);
  void ShowInstallingPage();
  // The app's own icon from the installer resources (outer resources).
  void SetOuterIcon();

  friend void InstallComplete(InstallWindow& window);
  friend void ProductExitWatcher(InstallWindow& window);

  // Task and app status display, completion and hand-over.
  // The window exists: the records kept for it are posted.
  ui::LRESULT OnCreate() override;
  // The posted records and the product-exit notice are handled here, on
  // the window thread, before the base's message handling.
  ui::LRESULT HandleCustomMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param,
                                  bool& handled) override;
  // True when `message` is one of the four above (handled or refused).
  bool HandleStatusMessage(ui::UINT message, ui::WPARAM w_param);
  void ShowDownloadProgress(double percent);
  void ShowInstallingStatus(const impl::InstallStatus& status);
  void ShowTaskFailure();
  void OnAppInstallError(const impl::AppInstallCtrl& ctrl, bool start_refused);
  // Sets the progress bar to `value` truncated toward zero; a value
  // outside the bar's range (or not a number) leaves it.
  void SetProgress(double value);
  void SetStatusText(const std::string& text);
  // The card of `kind` over this window, from the current page.
  void ShowStatusCard(CardKind kind, std::string title_arg = {}, std::string content_arg = {},
                      std::string title_override = {});
  // Starts the watch on env_watcher; a watch started before is stopped and
  // waited for.
  void StartEnvironmentCheckWatcher(bool product_running);

  PostedRecords posted_records;
  ProductExitWatch product_exit_watch;
  // Declared last, so destroyed first: the watchers end before the members
  // they post through go.
  struct WatchersStop {
    InstallWindow& window;
    ~WatchersStop();
  };
  WatchersStop watchers_stop{*this};
};

// The message the product-exit watcher posts once the product has gone.
inline constexpr platform::UINT kMsgProductExited = platform::WM_USER + 22;
// The message the app information's fetch posts once the information is in
// the configuration.
inline constexpr platform::UINT kMsgAppInfoArrived = platform::WM_USER + 24;
// How long the app information's fetch waits before it asks again after a
// request that brought nothing (the disk-space line's refresh period).
inline constexpr std::chrono::milliseconds kAppInfoRetryMs{3000};

// Body of the app information's fetch: asks for the app information until
// it is there (GlobalConfig::LoadAppInfo, kAppInfoRetryMs apart), then posts
// kMsgAppInfoArrived to `window` (nothing happens when the window is gone).
// Ends without posting once `cancel` is cancelled, at the latest after the
// request under way.
void FetchAppInfoForWindow(platform::HWND window, std::chrono::milliseconds retry,
                           const base::CancellationToken& cancel);

// Body of the carousel download: downloads the install source's carousel
// images into the install-resources folder and marks each one ready. Once
// `cancel` is cancelled it ends within about a second; the image it was
// fetching and those after it stay not ready.
void DownloadCarouselImages(const base::CancellationToken& cancel);
// Whether the installed product (if any) supports the environment check.
[[nodiscard]] bool IsEnvCheckSupported();
// The rule of IsEnvCheckSupported: no product, or one of kEnvCheckMinVersion
// or later.
[[nodiscard]] bool EnvCheckSupported(bool product_installed, WStringView main_version);
// "%.2f %s" of `bytes` in the largest unit that fits (B, KB, MB, GB, TB).
[[nodiscard]] WString FormatSize(std::uint64_t bytes);
// The disk facts of the drive that holds `directory`.
[[nodiscard]] DiskInfo GetDirectoryDiskInfo(const WString& directory);
// The free-space label text of `directory`'s drive.
[[nodiscard]] WString FreeSpaceText(const WString& directory);

// How long a window that a child installer took over stays before it exits
// (1000 ms); zero or less restores it.
void SetChildHandOverDelayForTesting(std::chrono::milliseconds delay);

// The end of the task (state 8), on the window thread.
void InstallComplete(InstallWindow& window);
// Starts the window's product-exit watcher (unless it runs): once the
// product has been closed, the window leaves its installing page for the
// completion, which ends the installer. The watcher keeps only the window's
// handle and posts kMsgProductExited to it; it ends without a word when the
// window goes first. Window thread.
void ProductExitWatcher(InstallWindow& window);

}  // namespace wrapper

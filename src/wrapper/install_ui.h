#pragma once
// InstallUI: the base of the installer's main window. It joins the kit's
// window (ui::WindowImplBase) with the task host (InstallWrapper) and holds
// what every flavour of the installer window shares: the controls of the
// main layout, the support-group configuration shown on cards (fetched in
// the background), the window's look (no caption, layered drop shadow, DPI
// scale), the close policy (close-button lock, quit card, uninstall on
// cancel), the full exit sequence, the agreement box, the three information
// links, and the builder hook that makes the program's vector controls.
//
// Ownership: owns the shadow state, the handle of the group-configuration
// fetch and its link (the fetch holds the link, never the window) and the
// records posted before the window existed. The fetch runs on the window
// fetches' worker (window_fetches.h): the window's release cancels it and
// cuts the link without waiting for it; the program's shut-down waits for it.
//
// Threads: every handler runs on the window's thread. Exit (any thread)
// only hides the window, posts the close request and touches atomics;
// RequestExit (any thread) has the window's thread run it. A display that
// goes away (WM_ENDSESSION from the kit) ends the window the same way, and
// so does the end of the thread's session a stop asks for
// (ui::Inbox::EndSession).
// PostRecord (any thread) keeps records posted before the window exists
// and delivers them, in order, once OnCreate has the window. The fetch tells
// the window (OnGroupCfgFetched, on the worker) only once InitWindow has run
// and never once the window is going or the fetch was cancelled.
//
// Failure: a control missing from the layout stays null and every use
// checks for null. A layout that does not build makes OnCreate refuse the
// window (Create returns false with GetCreateError); the caller shuts down
// in order (nothing here ends the process).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/data_fetch/pyxo_group_cfg.h"
#include "platform/wide.h"
#include "platform/window.h"
#include "ui/window_impl_base.h"
#include "vector_ctrl/window_shadow.h"
#include "wrapper/install_wrapper.h"
#include "wrapper/window_fetches.h"

namespace ui {
class Button;
class Container;
class Control;
class Label;
class Option;
class Progress;
}  // namespace ui

namespace wrapper {

// The main window's pages, by the ids its analytics events name them.
inline constexpr std::string_view kStartCard = "install_start_card";
inline constexpr std::string_view kCustomCard = "custom_install_card";
inline constexpr std::string_view kInstallingCard = "installing_card";
inline constexpr std::string_view kCompleteCard = "install_complete_card";

// The kit timer of the close lock and how long the lock holds per component.
inline constexpr int kCloseTimerId = 101010;
inline constexpr unsigned kCloseLockMsPerComponent = 20'000;
// Room around the root for the drop shadow (layout pixels): left, top,
// right, bottom.
inline constexpr int kShadowInsetLeft = 12;
inline constexpr int kShadowInsetTop = 10;
inline constexpr int kShadowInsetRight = 12;
inline constexpr int kShadowInsetBottom = 16;
inline constexpr int kShadowRadius = 16;
inline constexpr int kShadowBlur = 12;
inline constexpr int kShadowOffset = 1;
inline constexpr std::uint8_t kShadowAlpha = 0x33;

// The private window messages (records posted from other threads).
inline constexpr platform::UINT kMsgInstallStatus = platform::WM_USER + 16;
inline constexpr platform::UINT kMsgAppInstallCtrl = platform::WM_USER + 17;
inline constexpr platform::UINT kMsgGroupCfgFetched = platform::WM_USER + 18;
inline constexpr platform::UINT kMsgInstallerParams = platform::WM_USER + 19;
// Asks the window's thread to run Exit (RequestExit); no payload.
inline constexpr platform::UINT kMsgExitRequest = platform::WM_USER + 23;

// Takes back the record that PostRecord put into a message's WPARAM.
template <typename Record>
[[nodiscard]] std::unique_ptr<Record> TakeRecord(platform::WPARAM w_param) {
  return std::unique_ptr<Record>(reinterpret_cast<Record*>(w_param));
}

// A page id that one thread writes and any thread reads. Page ids are
// string literals, so one atomic pointer to the literal's first character
// holds the whole id; a view given to it must therefore end at the
// literal's terminating zero.
class PageIdSlot {
 public:
  PageIdSlot() = default;
  PageIdSlot(const PageIdSlot&) = delete;
  PageIdSlot& operator=(const PageIdSlot&) = delete;
  PageIdSlot& operator=(std::string_view literal_id) {
    id_.store(literal_id.empty() ? nullptr : literal_id.data(), std::memory_order_release);
    return *this;
  }
  operator std::string_view() const {  // reads as the view it holds
    const char* id = id_.load(std::memory_order_acquire);
    return id == nullptr ? std::string_view() : std::string_view(id);
  }

 private:
  std::atomic<const char*> id_{nullptr};
};

class InstallUI : public ui::WindowImplBase, public InstallWrapper {
 public:
  explicit InstallUI(impl::ControlSettings settings);
  ~InstallUI() override;

  // Looks the members up in the built layout; once, from InitWindow.
  void FindControls();
  void LockCloseButton(bool lock);
  void UnlockCloseButton();
  // The quit card over `window`; true when the user confirmed. While one
  // is shown no second one opens (false at once): both would answer for the
  // same window. Window thread.
  [[nodiscard]] bool ShowQuitInstallCard(platform::HWND window, std::string_view source_card);
  void OpenTermsPage();
  void OpenPrivacyPage();
  void OpenConfigRequirementPage();

  // Hide, drop the continue task, release the singleton, wait for the task
  // (once per process), close, end the card's exposure. Ends the window
  // even while the close lock holds (the lock guards the user's close
  // button only). Runs once per window, for whoever asks first; a later
  // call (a stop's request after the hand-over's exit) returns at once.
  // Any thread.
  void Exit() override;

  // Asks the window's thread to run Exit and returns at once (kept until
  // the window exists; dropped once it is gone, whose exit then ran). For
  // exits that start off the window's thread, such as a stop signal: the
  // window thread then ends its own reports before the loop ends, so the
  // program's shut-down of reporting comes after them, as after a click on
  // the close button. Any thread.
  void RequestExit();

  // The support-group configuration as last fetched (any thread).
  [[nodiscard]] data::PyxoGroupCfg GroupCfg() const;

  // Replaces the group-configuration fetch of the windows made afterwards
  // (tests: no backend request, or one that holds); it gets the fetch's
  // cancellation. Empty restores data::FetchPyxoGroupCfg.
  using GroupCfgFetch = std::function<data::PyxoGroupCfg(const base::CancellationToken& cancel)>;
  static void SetGroupCfgFetchForTesting(GroupCfgFetch fetch);
  // How many group-configuration fetches are running.
  [[nodiscard]] static int GroupCfgThreadsRunningForTesting();

  // Posts `message` with a heap copy of `record` in WPARAM to the window,
  // or keeps it until the window exists (then posted in order). The
  // receiver takes the copy with TakeRecord<Record>. Any thread.
  template <typename Record>
  void PostRecord(platform::UINT message, const Record& record) {
    PostOwned(message, reinterpret_cast<platform::WPARAM>(new Record(record)),
              [](platform::WPARAM w) { delete reinterpret_cast<Record*>(w); });
  }

 protected:
  // Kit overrides.
  ui::LRESULT OnCreate() override;
  // The DPI to draw the window at on a screen of `screen_dpi` (window_dpi).
  [[nodiscard]] int FittingDpi(int screen_dpi);
  ui::LRESULT OnClose(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param, bool& handled) override;
  ui::LRESULT HandleCustomMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param,
                                  bool& handled) override;
  void Notify(ui::Notification& notification) override;
  std::unique_ptr<ui::Control> CreateControl(std::string_view class_name) override;
  void InitWindow() override {}
  // The window is gone: records posted from now on are freed at once.
  void OnFinalMessage() override;

  // What InstallWindow overrides.
  // Runs on the group-configuration thread once group_cfg holds the fetched
  // configuration, only after InitWindow has run and never once the window
  // is going; it must not wait for the window's thread.
  virtual void OnGroupCfgFetched() {}
  virtual void SetInstallButtonEnable(bool /*enable*/) {}
  virtual void UpdateInstallButton(bool /*enable*/) {}
  virtual ui::LRESULT HandleInstallMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param,
                                           bool& handled) = 0;
  virtual void OnDuiMsgNotify(ui::Notification& notification) = 0;
  virtual void OnClickAuthorizeOption();
  // The largest window the pages make (layout units, the shadow's margin
  // included); no size: the window is drawn at the display's scale whatever
  // its work area.
  [[nodiscard]] virtual ui::Size LargestPageSize() const { return ui::Size{}; }

  // The group-configuration fetch's body; gives up when the window is gone
  // or `cancel` is cancelled.
  struct GroupCfgLink;
  static void FetchGroupCfgThread(const std::shared_ptr<GroupCfgLink>& link, const base::CancellationToken& cancel);
  // Cancels the group-configuration fetch and cuts it off this window;
  // waits only while it is inside OnGroupCfgFetched. The most derived
  // destructor calls it first.
  void ReleaseGroupCfgLink();

  // Controls of the main layout (null until FindControls).
  ui::Container* main_card = nullptr;
  ui::Control* modal_dimming = nullptr;
  ui::Button* close_btn = nullptr;
  ui::Button* mini_btn = nullptr;
  ui::Container* install_start_card = nullptr;
  ui::Button* install_btn = nullptr;
  ui::Option* authorize_option = nullptr;
  ui::Button* agreement_label = nullptr;
  ui::Button* policy_label = nullptr;
  ui::Button* config_req_btn = nullptr;
  ui::Label* read_agree_label = nullptr;
  ui::Label* service_notice_label = nullptr;
  ui::Container* installing_card = nullptr;
  ui::Label* installing_precent_label = nullptr;
  ui::Progress* installing_progress = nullptr;

  // The window; set by OnCreate (which delivers the records kept until
  // then). Read on any thread.
  std::atomic<platform::HWND> window_handle{nullptr};
  // Id of the page now shown. Written on the window thread; Exit reads it on
  // its caller's thread (an IPC handler's, too).
  PageIdSlot current_card;
  // Written by the group-configuration thread under group_cfg_mutex; read
  // it through GroupCfg().
  data::PyxoGroupCfg group_cfg;
  WString display_name;
  double progress_factor = 0;
  bool install_mode_one = false;
  WString action_text = u"安装";
  bool installing = false;
  // Set and cleared on the window thread; Exit clears it from any thread.
  std::atomic<bool> close_locked{false};
  // Set by the first Exit.
  std::atomic<bool> exit_begun{false};
  bool close_timer_armed = false;
  bool quit_card_shown = false;  // window thread
  // The DPI the window is drawn at (OnCreate): the display's, or less when
  // the largest page would not fit the work area at the display's scale
  // (ui::FittingScale). Sizes the window's code sets scale by it.
  int window_dpi = 96;
  int close_timer_id = kCloseTimerId;
  std::unique_ptr<vector_ctrl::ShadowState> window_shadow;
  std::int64_t start_page_time = 0;  // steady-clock ns

 private:
  struct PendingPost {
    platform::UINT message;
    platform::WPARAM w_param;
    void (*free)(platform::WPARAM);
  };
  void PostOwned(platform::UINT message, platform::WPARAM w_param, void (*free)(platform::WPARAM));
  // Sets window_handle and posts what was kept for it.
  void AttachWindowHandle(platform::HWND handle);

  mutable std::mutex group_cfg_mutex;
  std::shared_ptr<GroupCfgLink> group_cfg_link;
  WindowFetch group_cfg_fetch;
  std::mutex post_mutex;
  std::vector<PendingPost> pending_posts;  // under post_mutex
  bool window_gone = false;                // under post_mutex
};

}  // namespace wrapper

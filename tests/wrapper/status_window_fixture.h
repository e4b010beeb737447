#pragma once
// The installer window as the status and completion tests use it: the real
// InstallWindow on the real skin package and embedded fonts, drawn headless
// into its buffer, with a scripted task on its own task thread. The test's
// thread is the window's thread; Pump serves the window (and any card on
// top of it) until a condition holds.
//
// Cards are answered by the card hook: each card is recorded (id, source
// page, owner, title, content) and closed with the test's chosen result, so
// a card never blocks the test.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "base/multi_inst.h"
#include "common/ui/embedded_font.h"
#include "global_config/global_config.h"
#include "impl/install_status.h"
#include "platform/module.h"
#include "played_task.h"
#include "support/wait_for.h"
#include "tool/installer_flags.h"
#include "tool/self_update.h"
#include "window_fixture.h"
#include "ui/button.h"
#include "ui/container.h"
#include "ui/edit.h"
#include "ui/font_config.h"
#include "ui/horizontal_layout.h"
#include "ui/label.h"
#include "ui/message_loop.h"
#include "ui/option.h"
#include "ui/progress.h"
#include "ui/skin_archive.h"
#include "wrapper/install_window/install_window.h"
#include "wrapper/message_box.h"

namespace wrapper_test {

// The window with what the tests look at made reachable.
class StatusTestWindow : public wrapper::InstallWindow {
 public:
  StatusTestWindow() {
    // Construction gives the factor from the app-install bit; a window
    // built before that lands in construction gets it here.
    if (progress_factor == 0) {
      progress_factor = (g_global_config->ctrl_flags & kCtrlShowAppInstallProgress) != 0 ? 0.18 : 1.0;
    }
  }

  [[nodiscard]] std::size_t OutstandingRecords() const { return posted_records.Outstanding(); }
  [[nodiscard]] bool CloseLocked() const { return close_locked.load(); }
  [[nodiscard]] bool Installing() const { return installing; }
  [[nodiscard]] bool EnvCheckHandled() const { return env_check_handled; }
  [[nodiscard]] bool EnvWatcherRuns() const { return env_watcher != nullptr; }
  [[nodiscard]] bool ProductExitWatchRuns() const { return product_exit_watch.IsRunning(); }
  [[nodiscard]] std::string_view CurrentCard() const { return current_card; }
  [[nodiscard]] const WString& AppLogoPath() const { return app_logo_path; }
  [[nodiscard]] const WString& DisplayName() const { return display_name; }
  void SetProgressFactor(double factor) { progress_factor = factor; }

 protected:
  void InitWindow() override {
    InstallWindow::InitWindow();
    // The controls the status display and the page switch use, for a
    // window whose layout set-up has not found them.
    if (installing_precent_label == nullptr) FindControls();
    ui::PaintManager& m = GetPaintManager();
    Find(m, app_label, "app_label");
    Find(m, app_install_name_label, "app_install_name_label");
    Find(m, display_card, "display_card");
    Find(m, installing_display_card, "installing_display_card");
    Find(m, custom_install_card, "custom_install_card");
    Find(m, complete_btn, "complete_btn");
    Find(m, install_path_edit, "install_path_edit");
    Find(m, start_menu_option, "start_menu_option");
    Find(m, desktop_link_option, "desktop_link_option");
    Find(m, auto_start_option, "auto_start_option");
    Find(m, main_logo_card, "main_logo_card");
    Find(m, app_logo_card, "app_logo_card");
    // The end of the layout set-up, which the group-configuration thread
    // waits for.
    {
      std::lock_guard lock(ready_mutex);
      window_ready = true;
    }
    ready_cv.notify_all();
  }

 private:
  template <typename T>
  static void Find(ui::PaintManager& manager, T*& member, const char* name) {
    if (member == nullptr) member = manager.FindControlAs<T>(name);
  }
};

struct SeenCard {
  std::string card_id;
  std::string source_card_id;
  std::string title;
  std::string content;
};

class StatusWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_config_.emplace();
    // Decoded from the control flags this test sets, as in a process of its own.
    tool::ResetInstallerFlagsForTesting();
    base::ForgetRecentEventsForTesting();
    MultiInst::Instance().Init(u"Pelrin");
    ASSERT_NO_FATAL_FAILURE(LoadSkinAndFonts());
    wrapper::SetCardShownHookForTesting([this](wrapper::CardDialog& dialog) {
      SeenCard seen;
      seen.card_id = dialog.card_id();
      seen.source_card_id = dialog.source_card_id();
      if (auto* title = dialog.GetPaintManager().FindControlAs<ui::Label>("title_label")) seen.title = title->GetText();
      if (auto* content = dialog.GetPaintManager().FindControlAs<ui::Label>("content_label")) {
        seen.content = content->GetText();
      }
      {
        std::lock_guard lock(cards_mutex_);
        cards_.push_back(seen);
      }
      dialog.Close(card_answer_);
    });
    // No confirm message leaves this process.
    wrapper::CardActions actions;
    actions.send_packet = [](std::shared_ptr<ipc::IpcPacket>, bool) { return true; };
    wrapper::SetCardActionsForTesting(actions);
  }

  void TearDown() override {
    // A task still waiting for its script ends, so its thread can be joined.
    if (task_) task_->Cancel();
    if (window_ && window_->IsAlive()) window_->DestroyWindow();
    window_.reset();
    task_.reset();
    wrapper::SetCardShownHookForTesting({});
    wrapper::SetCardActionsForTesting({});
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    saved_config_.reset();
    tool::ResetInstallerFlagsForTesting();
  }

  // Makes the window with a scripted task, shows the start page and starts
  // the install, as a click on the install button does.
  void OpenInstalling() {
    window_ = std::make_shared<StatusTestWindow>();
    task_ = std::make_shared<PlayedTask>(window_);
    window_->SetTask(task_);
    ASSERT_TRUE(window_->ui::WindowImplBase::Create(nullptr, "Pelrin", ui::Rect{})) << window_->GetCreateError();
    window_->ShowStartUI();
    window_->OnClickButtonInstall();
    ASSERT_EQ(window_->CurrentCard(), "installing_card");
  }

  // Serves the window's thread until `done` holds.
  bool Pump(const std::function<bool()>& done,
            std::chrono::milliseconds timeout = test_support::kDefaultWaitMs) {
    return test_support::WaitFor(
        [&] {
          ui::MessageLoop::ForThisThread().RunPending();
          return done();
        },
        timeout);
  }

  // Hands `status` to the task, which reports it from its thread, and
  // serves the window until it has been shown.
  void Play(const impl::InstallStatus& status) {
    const int before = task_->reported.load();
    task_->Play(status);
    ASSERT_TRUE(Pump([&] { return task_->reported.load() > before && window_->OutstandingRecords() == 0; }));
    ui::MessageLoop::ForThisThread().RunPending();
  }

  static impl::InstallStatus Status(std::int32_t state) {
    impl::InstallStatus s;
    s.state = state;
    return s;
  }

  // Whether the window has ended (closed by an exit).
  bool WindowEnds() {
    return Pump([&] { return !window_->IsAlive(); });
  }

  ui::Label* StatusLabel() { return window_->GetPaintManager().FindControlAs<ui::Label>("installing_precent_label"); }
  ui::Progress* Bar() { return window_->GetPaintManager().FindControlAs<ui::Progress>("installing_progress"); }
  ui::Button* CloseButton() { return window_->GetPaintManager().FindControlAs<ui::Button>("close_btn"); }

  std::vector<SeenCard> Cards() {
    std::lock_guard lock(cards_mutex_);
    return cards_;
  }

  std::optional<SavedConfig> saved_config_;
  std::shared_ptr<StatusTestWindow> window_;
  std::shared_ptr<PlayedTask> task_;
  int card_answer_ = wrapper::kCardResultConfirm;
  std::mutex cards_mutex_;
  std::vector<SeenCard> cards_;
};

}  // namespace wrapper_test

#pragma once
// What the installer-window tests share: the program's real skin package
// and fonts for the kit, a scripted task behind the engine's interface, a
// recording of the page events, answers for the card dialogs, and a pump
// for the thread's windows. Windows are the real kit's, drawn into their
// buffers (no display).
//
// CTest runs each test case in a process of its own, a developer the whole
// binary in one: a test puts back the hooks and the configuration it set
// (SavedConfig), while the skin and the fonts stay loaded for the process.
// Everything here runs on the test's thread unless it says otherwise.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "global_config/global_config.h"
#include "impl/install_impl.h"
#include "impl/install_notify.h"
#include "support/recording_page_reports.h"
#include "support/wait_for.h"
#include "ui/window_impl_base.h"
#include "wrapper/message_box.h"
#include "wrapper/page_reports.h"

namespace wrapper_test {

// The configuration fields the window tests set, as they were before the
// test: put back after it, so the next test of the process starts alike.
class SavedConfig {
 public:
  SavedConfig()
      : source_(g_global_config->SourceSnapshot()),
        ctrl_flags_(g_global_config->ctrl_flags),
        auto_continue_count_(g_global_config->auto_continue_count),
        exit_code_(g_global_config->exit_code.load()),
        install_path_given_(g_global_config->install_path_given),
        sdk_product_(g_global_config->sdk_product),
        install_ui_(g_global_config->install_ui),
        use_outer_resource_(g_global_config->use_outer_resource),
        desktop_link_user_set_(g_global_config->desktop_link_user_set),
        device_condition_override_(g_global_config->device_condition_override),
        ai_starter_status_(g_global_config->ai_starter_status),
        install_layout_(g_global_config->install_layout.Get()),
        terms_accepted_(g_global_config->terms_accepted),
        disable_self_update_(g_global_config->disable_self_update),
        parent_installer_window_(g_global_config->parent_installer_window),
        window_top_(g_global_config->window_top),
        window_left_(g_global_config->window_left),
        disk_list_(g_global_config->disk_list.Get()),
        required_disk_space_(g_global_config->required_disk_space.load()),
        carousel_(g_global_config->carousel),
        app_info_json_(g_global_config->app_info_json.Get()),
        start_time_(g_global_config->start_time.load()) {}
  ~SavedConfig() {
    g_global_config->source = source_;
    g_global_config->ctrl_flags = ctrl_flags_;
    g_global_config->auto_continue_count = auto_continue_count_;
    g_global_config->exit_code = exit_code_;
    g_global_config->install_path_given = install_path_given_;
    g_global_config->sdk_product = sdk_product_;
    g_global_config->install_ui = install_ui_;
    g_global_config->use_outer_resource = use_outer_resource_;
    g_global_config->desktop_link_user_set = desktop_link_user_set_;
    g_global_config->device_condition_override = device_condition_override_;
    g_global_config->ai_starter_status = ai_starter_status_;
    g_global_config->install_layout.Set(install_layout_);
    g_global_config->terms_accepted = terms_accepted_;
    g_global_config->disable_self_update = disable_self_update_;
    g_global_config->parent_installer_window = parent_installer_window_;
    g_global_config->window_top = window_top_;
    g_global_config->window_left = window_left_;
    g_global_config->disk_list.Set(disk_list_);
    g_global_config->required_disk_space = required_disk_space_;
    g_global_config->carousel = carousel_;
    g_global_config->app_info_json.Set(app_info_json_);
    g_global_config->start_time = start_time_;
  }
  SavedConfig(const SavedConfig&) = delete;
  SavedConfig& operator=(const SavedConfig&) = delete;

 private:
  const InstallSource source_;
  const std::uint32_t ctrl_flags_;
  const std::int32_t auto_continue_count_;
  const std::int32_t exit_code_;
  const bool install_path_given_;
  const std::string sdk_product_;
  const std::int32_t install_ui_;
  const bool use_outer_resource_;
  const bool desktop_link_user_set_;
  const std::optional<std::int32_t> device_condition_override_;
  const std::shared_future<AiStarterStatusResult> ai_starter_status_;
  const base::InstallLayout install_layout_;
  const bool terms_accepted_;
  const bool disable_self_update_;
  const std::uint64_t parent_installer_window_;
  const std::optional<std::int32_t> window_top_;
  const std::optional<std::int32_t> window_left_;
  const std::vector<DiskInfo> disk_list_;
  const std::uint64_t required_disk_space_;
  const std::vector<CarouselImage> carousel_;
  const std::string app_info_json_;
  const std::chrono::steady_clock::time_point start_time_;
};

// The skin package embedded as "ZIPRES" 102 as the kit's archive and the
// embedded fonts registered, each made once per process and kept for it
// (a test that drops the skin gets it back here). The fonts' files lie in
// an environment root of their own that lasts as long as the process, so
// neither the end of a case's root nor a C: of the test's own
// (support/host_fixture.h) takes them from the kit.
void LoadSkinAndFonts();

// The group-configuration fetch of new windows answers at once with the
// default (no backend request); what a test that scripts the fetch puts back.
void UseDefaultGroupCfgFetch();

// LoadSkinAndFonts, the product's layout initialised (MultiInst "Pelrin")
// and the default group-configuration fetch.
void UseInstallerSkin();

// Writes what makes the product count as installed (IsProductInstalled):
// the main version 3.1.0.0, the three base components with their files,
// the client type, and a device verdict that does not ask for the knowledge
// base. Without the store's own files the product is then only partly
// installed (IsReinstall). The answers are kept for the process, so call it
// before anything asks them.
void PretendProductInstalled(std::int32_t client_type);

// Forgets what the store shortcuts leave in the registry (the
// desktop-link mark and the name of the last link placed).
void ForgetStoreShortcuts();

// Sends SIGTERM to every process that runs `program` (a host path: the
// test product as Pelrin.exe of the test's environment, also one the
// hand-over started that has not recorded its start yet) and waits until
// none runs (an unreaped one has ended too): a later test of the process
// installs its product at the same place and must not meet an earlier one.
// True when all ended.
bool EndProducts(const std::filesystem::path& program);

// The messaging layer joined as the installer for a test's scope. The layer
// is process-wide and the chunk storages it maps stay mapped, while each
// case of the process has an environment root of its own, whose storages a
// peer started there maps: at the end the layer is stopped and put back as
// a new process has it and the storages are let go (a failure when a
// handler thread or a held chunk outlived the test). Test's thread only.
class JoinedMessaging {
 public:
  JoinedMessaging();
  ~JoinedMessaging();
  JoinedMessaging(const JoinedMessaging&) = delete;
  JoinedMessaging& operator=(const JoinedMessaging&) = delete;
};

// Serves the thread's windows (posted messages, timers, repaints, nested
// card loops) until `done` holds or `timeout` passes; true when it held.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = test_support::kDefaultWaitMs);
// Serves what is due now, a few rounds.
void PumpPending();

// An install task that plays a script instead of installing: Main reports
// Start and then waits until it is released (it completes with state 8) or
// cancelled (state 101), unless it ignores Cancel. Every control call is
// counted. Store statuses are kept, not written.
class ScriptedTask final : public impl::InstallImpl {
 public:
  enum class OnCancel { kEnd, kIgnore };

  ScriptedTask(std::weak_ptr<impl::IInstallNotify> notify, OnCancel on_cancel, std::size_t components = 1);

  std::int32_t Main() override;
  void Cancel() override;
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }

  // Lets Main complete (state 8); also ends a task that ignores Cancel.
  void Release();
  // Hands `status` to the window as the task thread would.
  void Send(const impl::InstallStatus& status) { NotifyWindow(status); }

  std::atomic<int> cancels{0};
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
  std::atomic<bool> main_started{false};
  std::atomic<bool> main_ended{false};

 protected:
  void RecordStoreStatus(const std::string& status, const std::string& completed_length,
                         const std::string& total_length, std::optional<std::int32_t> error_code) override;

 private:
  const OnCancel on_cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;  // under mutex_
  bool released_ = false;   // under mutex_
};

// The page and card events the windows report (support/recording_page_reports.h).
using test_support::RecordingPageReports;

// Answers every card dialog shown from now on: `answer` sees the dialog
// (on the card's thread, before its loop runs) and returns the result the
// card closes with. Keeps the card ids in order.
class CardAnswers {
 public:
  explicit CardAnswers(std::function<int(wrapper::CardDialog&)> answer);
  // Always `result`.
  explicit CardAnswers(int result);
  ~CardAnswers();
  CardAnswers(const CardAnswers&) = delete;
  CardAnswers& operator=(const CardAnswers&) = delete;

  [[nodiscard]] std::vector<std::string> shown() const;

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> shown_ = std::make_shared<std::vector<std::string>>();
};

// The events recorded by base::ReportEvent (no sink installed) of `name`.
std::vector<base::EventParams> RecordedEvents(const std::string& name);

// A folder on PATH with an "xdg-open" that appends its arguments, one line
// per call, to a file: what the desktop user's browser was asked to open.
class FakeBrowser {
 public:
  FakeBrowser();
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // The lines written so far.
  [[nodiscard]] std::vector<std::string> opened() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path record_;
  std::string old_path_;
};

}  // namespace wrapper_test

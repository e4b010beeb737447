// The installer window's pages and start: synthetic clicks on the real
// layout (rendered to buffers), a scripted folder chooser, cards answered
// by a test hook, made-up disks, a scripted task, and what other processes
// post to the window or receive from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "common/ui/embedded_font.h"
#include "global_config/global_config.h"
#include "impl/install_impl.h"
#include "ipc/ipc_client_type.h"
#include "platform/display.h"
#include "platform/env_root.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/window.h"
#include "support/child_process.h"
#include "support/private_display.h"
#include "support/recording_page_reports.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/host_fixture.h"
#include "tool/screen_dpi.h"
#include "tool/self_update.h"
#include "card_fixture.h"
#include "window_fixture.h"
#include "support/golden_png.h"
#include "ui/button.h"
#include "ui/container.h"
#include "ui/display.h"
#include "ui/edit.h"
#include "ui/folder_chooser.h"
#include "ui/font_config.h"
#include "ui/label.h"
#include "ui/message_loop.h"
#include "ui/option.h"
#include "ui/presenter.h"
#include "ui/skin_archive.h"
#include "vector_ctrl/vector_controls.h"
#include "vector_ctrl/window_shadow.h"
#include "wrapper/install_window/install_window.h"
#include "wrapper/message_box.h"
#include "wrapper/page_reports.h"

namespace {

// Sets the source's app id while an earlier window's fetch may still copy
// the source on its thread.
void SetSourceAppId(const std::string& app_id) {
  std::lock_guard lock(g_global_config->ai_starter_mutex);
  g_global_config->source.app_id = app_id;
}

namespace fs = std::filesystem;
using nlohmann::json;
using wrapper::InstallWindow;

// ---- what the window reports -----------------------------------------------

using test_support::RecordingPageReports;
using Report = RecordingPageReports::Event;

// The page exposures in order ("start_begin", "custom_end", "installing_begin",
// "complete_end", ...), with "imp_end" for the end of an element's exposure.
std::vector<std::string> PageExposures(const RecordingPageReports& reports) {
  static const std::map<std::string, std::string> kPages = {{"install_start_card", "start"},
                                                            {"custom_install_card", "custom"},
                                                            {"installing_card", "installing"},
                                                            {"install_complete_card", "complete"}};
  std::vector<std::string> out;
  for (const Report& r : reports.events()) {
    if (r.kind == "card_exposure") out.push_back(kPages.at(r.card) + (r.begin ? "_begin" : "_end"));
    if (r.kind == "exposure" && !r.begin) out.push_back("imp_end");
  }
  return out;
}
std::vector<Report> Clicks(const RecordingPageReports& reports, const std::string& element) {
  std::vector<Report> out;
  for (Report& r : reports.events("click")) {
    if (r.element == element) out.push_back(std::move(r));
  }
  return out;
}

// ---- the scripted task and chooser ------------------------------------------

// What the install task finds in the configuration.
struct TaskView {
  WString install_dir, data_dir, component_dir;
  uint32_t desktop_link = 9, start_menu_link = 9, auto_start = 9, ai_starter = 9;
};

class ScriptedChooser : public ui::FolderChooser {
 public:
  explicit ScriptedChooser(std::vector<fs::path> answers) : answers_(answers.begin(), answers.end()) {}
  ui::FolderChoice ChooseFolder(const std::string&, std::uint64_t, const base::CancellationToken&) override {
    std::lock_guard lock(mutex_);
    ++asked_;
    if (answers_.empty()) return {};
    fs::path next = answers_.front();
    answers_.pop_front();
    return {true, next};
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::deque<fs::path> answers_;
  int asked_ = 0;
};

// The window with its page and space state in view.
class PagesWindow : public InstallWindow {
 public:
  std::string page() const { return std::string(current_card); }
  bool space_is_enough() const { return space_enough; }
  void NotifyInstallCtrl(const impl::InstallStatus& status) override {
    {
      std::lock_guard lock(posted_mutex);
      posted_states.push_back(status.state);
    }
    InstallWindow::NotifyInstallCtrl(status);
  }
  std::vector<int32_t> PostedStates() {
    std::lock_guard lock(posted_mutex);
    return posted_states;
  }

 private:
  std::mutex posted_mutex;
  std::vector<int32_t> posted_states;
};

// What the configuration holds for the task once its thread runs.
TaskView SeenByTask() {
  TaskView view;
  const base::InstallLayout layout = g_global_config->install_layout.Get();
  view.install_dir = layout.install_dir;
  view.data_dir = layout.data_dir;
  view.component_dir = layout.component_dir;
  const InstallSource source = g_global_config->SourceSnapshot();
  view.desktop_link = source.create_desktop_link.value_or(9);
  view.start_menu_link = source.create_start_menu_link.value_or(9);
  view.auto_start = source.auto_start_market.value_or(9);
  view.ai_starter = source.enable_ai_starter.value_or(9);
  return view;
}

// ---- the fixture -------------------------------------------------------------

constexpr uint64_t kRoomyMiB = 100000;  // far above the 20 GiB an install needs
constexpr uint64_t kTightMiB = 1000;

class InstallWindowPages : public testing::Test {
 protected:
  void SetUp() override {
    saved_config_.emplace();
    // The window asks the backend for the app's details when the
    // configuration carries none; nothing answers here, so it fails at once.
    backend_url_.emplace("PELRIN_BACKEND_URL", "https://127.0.0.1:9");
    MultiInst::Instance().Init(u"Pelrin");
    ASSERT_NO_FATAL_FAILURE(wrapper_test::LoadSkinAndFonts());
    DescribeDisks();
    g_global_config->install_layout.Set(base::InstallLayoutBeside(u"D:\\Pelrin"));
    g_global_config->UpdateDiskInfoList();
    wrapper::InstallUI::SetGroupCfgFetchForTesting([](const base::CancellationToken&) { return data::DefaultPyxoGroupCfg(); });
    reports_ = RecordingPageReports::Install();
    wrapper::SetChildHandOverDelayForTesting(std::chrono::milliseconds(1));
    wrapper::SetCardShownHookForTesting([this](wrapper::CardDialog& card) { AnswerCard(card); });
  }
  void TearDown() override {
    ui::SetFolderChooser(nullptr);
    // The exit may ask (the quit card while a task runs): the fixture's hook
    // answers until the window is gone, not one of the test's, whose frame
    // is gone.
    wrapper::SetCardShownHookForTesting([this](wrapper::CardDialog& card) { AnswerCard(card); });
    if (window_ && window_->IsAlive()) {
      window_->Exit();
      RunUntil([&] { return !window_->IsAlive(); });
    }
    window_.reset();
    wrapper::SetCardShownHookForTesting(nullptr);
    wrapper::SetPageReports(nullptr);
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    // The complete page makes the store's shortcuts.
    wrapper_test::ForgetStoreShortcuts();
    saved_config_.reset();
  }

  // C: and E: on a hard disk, D: and G: on an SSD (G: short of space), F: a
  // FAT volume on the hard disk.
  void DescribeDisks() {
    sysinfo_test::FixtureDisk hdd;
    hdd.name = "sda";
    hdd.rotational = 1;
    hdd.bus_path = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
    host_.AddDisk(hdd);
    sysinfo_test::FixtureDisk ssd;
    ssd.name = "sdb";
    ssd.minor = 16;
    ssd.rotational = 0;
    ssd.discard_max_bytes = 2147450880;
    ssd.bus_path = "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0";
    host_.AddDisk(ssd);
    for (int n : {1, 2, 3}) host_.AddPartition("sda", n);
    for (int n : {1, 2}) host_.AddPartition("sdb", n);
    drive_c_ = host_.AddDrive('C', 8, 1, "ext4", kRoomyMiB);
    drive_d_ = host_.AddDrive('D', 8, 17, "ext4", kRoomyMiB);
    drive_e_ = host_.AddDrive('E', 8, 2, "ext4", kRoomyMiB);
    drive_f_ = host_.AddDrive('F', 8, 3, "vfat", kRoomyMiB);
    drive_g_ = host_.AddDrive('G', 8, 18, "ext4", kTightMiB);
  }

  // Makes the window (with the scripted task unless `with_task` is false)
  // and shows its start page, as Exec does before it runs the loop.
  void MakeWindow(bool with_task = true) {
    window_ = std::make_shared<PagesWindow>();
    if (with_task) {
      task_ = std::make_shared<wrapper_test::ScriptedTask>(window_, wrapper_test::ScriptedTask::OnCancel::kEnd);
      window_->SetTask(task_);
    }
    ASSERT_TRUE(window_->ui::WindowImplBase::Create(nullptr, "Pelrin", ui::Rect{})) << window_->GetCreateError();
    window_->ShowStartUI();
    window_->Render();
  }

  ui::Control* Find(const std::string& name) { return window_->GetPaintManager().FindControl(name); }
  template <typename T>
  T* FindAs(const std::string& name) {
    return window_->GetPaintManager().FindControlAs<T>(name);
  }
  void Click(const std::string& name) {
    ui::Control* control = Find(name);
    ASSERT_NE(control, nullptr) << name;
    window_->Render();
    window_->InjectClick(control);
    window_->Render();
  }
  static bool RunUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ui::MessageLoop::ForThisThread().RunUntil([&] { return done() || std::chrono::steady_clock::now() > limit; });
    return done();
  }
  ui::Size WindowSize() const {
    const ui::Rect r = window_->GetWindowRect();
    return ui::Size{r.width(), r.height()};
  }
  bool InstallButtonEnabled() { return Find("install_btn")->IsEnabled(); }

  // Cards: each one shown is recorded and answered by `card_answers_` in
  // order (a button pressed as the user would), or closed by the window
  // system when none is left.
  void AnswerCard(wrapper::CardDialog& card) {
    shown_cards_.push_back({card.card_id(), ""});
    card.Render();
    if (auto* content = card.GetPaintManager().FindControlAs<ui::Label>("content_label")) {
      shown_cards_.back().second = content->GetText();
    }
    if (card_answers_.empty()) {
      card_test::SystemClose(card);
      return;
    }
    const std::string button = card_answers_.front();
    card_answers_.pop_front();
    card_test::Click(card, button);
  }

  std::optional<wrapper_test::SavedConfig> saved_config_;
  std::optional<test_support::ScopedSetting> backend_url_;
  sysinfo_test::HostFixture host_;
  fs::path drive_c_, drive_d_, drive_e_, drive_f_, drive_g_;
  std::shared_ptr<RecordingPageReports> reports_;
  std::shared_ptr<PagesWindow> window_;
  std::shared_ptr<wrapper_test::ScriptedTask> task_;
  std::deque<std::string> card_answers_;
  std::vector<std::pair<std::string, std::string>> shown_cards_;  // id, content
};

// ---- tests -------------------------------------------------------------------

// Unchecked agreement keeps the install button disabled (a click on it does
// nothing); each tick of the box flips it and is reported.
TEST_F(InstallWindowPages, AgreementBoxAloneEnablesTheInstallButton) {
  MakeWindow();
  EXPECT_EQ(window_->page(), "install_start_card");
  EXPECT_FALSE(InstallButtonEnabled());
  Click("install_btn");
  EXPECT_EQ(window_->page(), "install_start_card");
  EXPECT_TRUE(Clicks(*reports_, "install_btn").empty());

  Click("authorize_option");
  EXPECT_TRUE(InstallButtonEnabled());
  EXPECT_TRUE(g_global_config->terms_accepted);
  Click("authorize_option");
  EXPECT_FALSE(InstallButtonEnabled());
  EXPECT_FALSE(g_global_config->terms_accepted);
  const auto clicks = Clicks(*reports_, "authorize_option");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].params.at("setup"), "enable");
  EXPECT_EQ(clicks[1].params.at("setup"), "disable");
  EXPECT_EQ(clicks[0].card, "install_start_card");
}

// The two space-gated games wait for disk space as well; any other app does
// not.
TEST_F(InstallWindowPages, SpaceGatedAppsNeedRoomOnTheDrive) {
  struct Case {
    const char* app_id;
    bool expect_enabled;
  } cases[] = {{"com.velmora.pcgame.hvkr.brelvon", false},
               {"com.velmora.pcgame.hvkr.brelvon.trud_client", false},
               {"com.other.game", true}};
  for (const Case& c : cases) {
    SetSourceAppId(c.app_id);
    // The directory's drive (G:) is short of the space an install needs.
    g_global_config->install_layout.Set(base::InstallLayoutBeside(u"G:\\Pelrin"));
    MakeWindow();
    ASSERT_FALSE(window_->space_is_enough());
    Click("authorize_option");
    EXPECT_EQ(InstallButtonEnabled(), c.expect_enabled) << c.app_id;
    window_->Exit();
    RunUntil([&] { return !window_->IsAlive(); });
    wrapper::InstallWrapper::ResetExitOnceForTesting();
  }
}

// The expander opens the custom page at 664 x 616 and closes it again at
// 664 x 506, reporting both clicks as the start card's "expand_btn".
TEST_F(InstallWindowPages, ExpanderOpensTheCustomPageAndBack) {
  MakeWindow();
  EXPECT_EQ(WindowSize().cx, 664);
  EXPECT_EQ(WindowSize().cy, 506);
  EXPECT_FALSE(Find("custom_install_card")->IsVisible());

  Click("expand_btn");
  EXPECT_EQ(window_->page(), "custom_install_card");
  EXPECT_EQ(WindowSize().cx, 664);
  EXPECT_EQ(WindowSize().cy, 616);
  EXPECT_TRUE(Find("custom_install_card")->IsVisible());
  auto* chevron = FindAs<vector_ctrl::ExpandButton>("expand_btn");
  ASSERT_NE(chevron, nullptr);
  EXPECT_EQ(chevron->GetDirection(), vector_ctrl::Direction::kUp);

  Click("expand_label");
  EXPECT_EQ(window_->page(), "install_start_card");
  EXPECT_EQ(WindowSize().cy, 506);
  EXPECT_FALSE(Find("custom_install_card")->IsVisible());
  EXPECT_TRUE(Find("install_start_card")->IsVisible());
  EXPECT_EQ(chevron->GetDirection(), vector_ctrl::Direction::kDown);

  const auto clicks = Clicks(*reports_, "expand_btn");
  ASSERT_EQ(clicks.size(), 2u);
  for (const Report& r : clicks) EXPECT_EQ(r.card, "install_start_card");
  EXPECT_EQ(PageExposures(*reports_), (std::vector<std::string>{"start_begin", "custom_begin", "custom_end"}));
}

// A command-line install path: no expander, "立即使用", the expander's
// clicks do nothing and are not reported.
TEST_F(InstallWindowPages, GivenInstallPathHidesTheExpander) {
  g_global_config->install_path_given = true;
  MakeWindow();
  EXPECT_FALSE(Find("expand_btn")->IsVisible());
  EXPECT_EQ(Find("install_btn")->GetText(), "立即使用");
  window_->GetPaintManager().SendNotify(Find("expand_btn"), ui::kNotifyClick);
  EXPECT_EQ(window_->page(), "install_start_card");
  EXPECT_TRUE(Clicks(*reports_, "expand_btn").empty());
}

// Browsing: FAT drive -> NTFS card (directory unchanged); hard disk -> SSD
// card, "重新选择" asks again; SSD short of space -> space card, "重新选择"
// asks again; roomy SSD -> accepted with the SSD badge.
TEST_F(InstallWindowPages, BrowseRefusesUnsuitableDrivesAndLoopsBackOnChooseAgain) {
  MakeWindow();
  Click("expand_btn");
  fs::create_directories(drive_e_ / "Games");
  fs::create_directories(drive_d_ / "Games");
  auto chooser = std::make_shared<ScriptedChooser>(
      std::vector<fs::path>{drive_f_, drive_e_ / "Games", drive_g_, drive_d_ / "Games"});
  ui::SetFolderChooser(chooser);

  Click("browse_btn");
  ASSERT_EQ(shown_cards_.size(), 1u);
  EXPECT_EQ(shown_cards_[0].first, "removeable_tip_card");
  EXPECT_NE(shown_cards_[0].second.find("该目录所在的F盘不是 NTFS 格式分区"), std::string::npos)
      << shown_cards_[0].second;
  EXPECT_EQ(FindAs<ui::Edit>("install_path_edit")->GetText(), "D:\\Pelrin");
  EXPECT_EQ(chooser->asked(), 1);

  card_answers_ = {"cancel_btn", "cancel_btn"};
  Click("browse_btn");
  ASSERT_EQ(shown_cards_.size(), 3u);
  EXPECT_EQ(shown_cards_[1].first, "install_ssd_tip_card");
  EXPECT_EQ(shown_cards_[2].first, "install_ssd_low_space_tip_card");
  EXPECT_EQ(chooser->asked(), 4);
  EXPECT_EQ(FindAs<ui::Edit>("install_path_edit")->GetText(), "D:\\Games\\Pelrin");
  EXPECT_EQ(FindAs<ui::Label>("disk_label")->GetText(), "SSD");
  EXPECT_EQ(Clicks(*reports_, "browse_btn").size(), 4u);
}

// Where the desktop has no folder dialog (no portal answers, neither zenity
// nor kdialog is on the search path), the folder button tells the user so
// on a card, rather than doing nothing; the directory stays as it was.
TEST_F(InstallWindowPages, BrowseWithoutAFolderDialogSaysSoOnACard) {
  test_support::TempDir empty_bin("no-dialog-bin");
  test_support::ScopedSetting path("PATH", empty_bin.path().string());
  test_support::ScopedSetting bus("DBUS_SESSION_BUS_ADDRESS",
                                  "unix:path=" + (empty_bin.path() / "no-session-bus").string());
  MakeWindow();
  Click("expand_btn");
  ui::SetFolderChooser(nullptr);  // the desktop's own
  Click("browse_btn");
  ASSERT_EQ(shown_cards_.size(), 1u);
  EXPECT_EQ(shown_cards_[0].first, "no_folder_dialog_card");
  EXPECT_NE(shown_cards_[0].second.find("zenity"), std::string::npos) << shown_cards_[0].second;
  EXPECT_EQ(FindAs<ui::Edit>("install_path_edit")->GetText(), "D:\\Pelrin");
  EXPECT_TRUE(window_->IsWindowEnabled());
}

// A chooser whose user never answers: it waits for the question's stop.
class UnansweredChooser : public ui::FolderChooser {
 public:
  ui::FolderChoice ChooseFolder(const std::string&, std::uint64_t, const base::CancellationToken& stop) override {
    asked.store(true);
    stopped.store(stop.WaitFor(test_support::kDefaultWaitMs));
    return {};
  }
  std::atomic<bool> asked{false};
  std::atomic<bool> stopped{false};
};

// A stop of the program while the folder chooser is up ends the window
// without a quit card, and the chooser with it: the browse returns and the
// loop ends, instead of waiting for an answer nobody gives.
TEST_F(InstallWindowPages, AStopWhileTheFolderChooserIsUpEndsItWithTheWindow) {
  MakeWindow();
  Click("expand_btn");
  auto chooser = std::make_shared<UnansweredChooser>();
  ui::SetFolderChooser(chooser);
  const std::shared_ptr<ui::Inbox> inbox = ui::MessageLoop::ForThisThread().inbox();
  std::thread stop([&] {
    if (test_support::WaitFor([&] { return chooser->asked.load(); })) inbox->EndSession();
  });
  Click("browse_btn");
  stop.join();
  EXPECT_TRUE(chooser->asked.load());
  EXPECT_TRUE(chooser->stopped.load());
  EXPECT_TRUE(RunUntil([&] { return !window_->IsAlive(); }));
  EXPECT_TRUE(window_->IsExiting());
  EXPECT_TRUE(shown_cards_.empty());
}

// Any other answer to the SSD card keeps the earlier directory.
TEST_F(InstallWindowPages, SsdCardClosedKeepsTheDirectory) {
  MakeWindow();
  Click("expand_btn");
  fs::create_directories(drive_e_ / "Games");
  auto chooser = std::make_shared<ScriptedChooser>(std::vector<fs::path>{drive_e_ / "Games"});
  ui::SetFolderChooser(chooser);
  Click("browse_btn");
  ASSERT_EQ(shown_cards_.size(), 1u);
  EXPECT_EQ(shown_cards_[0].first, "install_ssd_tip_card");
  EXPECT_EQ(chooser->asked(), 1);
  EXPECT_EQ(FindAs<ui::Edit>("install_path_edit")->GetText(), "D:\\Pelrin");
}

// The install starts the task with the chosen folders and the options in
// the install source, shows the installing page and reports the click.
TEST_F(InstallWindowPages, InstallStartsTheTaskWithTheChosenFoldersAndOptions) {
  MakeWindow();
  Click("authorize_option");
  Click("expand_btn");
  fs::create_directories(drive_d_ / "Games");
  ui::SetFolderChooser(std::make_shared<ScriptedChooser>(std::vector<fs::path>{drive_d_ / "Games"}));
  Click("browse_btn");
  Click("desktop_link_option");  // off
  EXPECT_EQ(g_global_config->source.create_desktop_link.value_or(9), 0u);
  EXPECT_TRUE(g_global_config->desktop_link_user_set);

  Click("install_btn");
  ASSERT_TRUE(test_support::WaitFor([&] { return task_->main_started.load(); }));
  const TaskView view = SeenByTask();
  EXPECT_EQ(view.install_dir, u"D:\\Games\\Pelrin");
  EXPECT_EQ(view.data_dir, u"D:\\Games\\PelrinData");
  EXPECT_EQ(view.component_dir, u"D:\\Games\\PelrinData\\Component");
  EXPECT_EQ(view.desktop_link, 0u);
  EXPECT_EQ(view.start_menu_link, 1u);
  EXPECT_EQ(view.auto_start, 1u);

  EXPECT_EQ(window_->page(), "installing_card");
  EXPECT_EQ(WindowSize().cy, 464);
  EXPECT_FALSE(Find("install_btn")->IsVisible());
  EXPECT_TRUE(Find("installing_progress")->IsVisible());
  const auto clicks = Clicks(*reports_, "install_btn");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].params,
            (base::EventParams{{"setup_auto_start_market", "enable"},
                               {"setup_create_desktop_link", "disable"},
                               {"setup_create_start_menu_link", "enable"}}));
  EXPECT_EQ(PageExposures(*reports_),
            (std::vector<std::string>{"start_begin", "custom_begin", "start_end", "custom_end", "installing_begin"}));
}

// The device verdict 1 on a hard-disk directory becomes 2; nothing else is
// overridden.
TEST_F(InstallWindowPages, HardDiskLowersAFullDeviceVerdict) {
  struct Case {
    int32_t verdict;  // -2: none to wait for
    const char16_t* dir;
    std::optional<int32_t> override_value;
  } cases[] = {{1, u"E:\\Pelrin", 2}, {2, u"E:\\Pelrin", std::nullopt}, {0, u"E:\\Pelrin", std::nullopt},
               {1, u"D:\\Pelrin", std::nullopt}, {-2, u"E:\\Pelrin", std::nullopt}};
  for (const Case& c : cases) {
    g_global_config->device_condition_override.reset();
    if (c.verdict == -2) {
      g_global_config->ai_starter_status = {};
    } else {
      std::promise<AiStarterStatusResult> verdict;
      verdict.set_value(AiStarterStatusResult{c.verdict, ""});
      g_global_config->ai_starter_status = verdict.get_future().share();
    }
    MakeWindow();
    FindAs<ui::Edit>("install_path_edit")->SetText(WideToUtf8(c.dir));
    window_->OnClickButtonInstall();
    EXPECT_EQ(g_global_config->device_condition_override, c.override_value) << c.verdict << WideToUtf8(c.dir);
    window_->Exit();
    RunUntil([&] { return !window_->IsAlive(); });
    wrapper::InstallWrapper::ResetExitOnceForTesting();
  }
}

// The app-store side receives "start_install" with the window's handle.
TEST_F(InstallWindowPages, StartInstallMessageReachesTheAppStoreSide) {
  // The peer learns the channel from its setting, this process from the setter.
  const test_support::ScopedSetting channel_setting("PELRIN_TESTING_APP_STORE_SIDE_CHANNEL", "PelrinAppStoreSideTest");
  SetAppStoreSideChannelForTesting("PelrinAppStoreSideTest");
  struct ChannelReset {
    ~ChannelReset() { SetAppStoreSideChannelForTesting(""); }
  } channel_reset;
  g_global_config->install_ui = 1;
  g_global_config->sdk_product = "sdk-7";
  const wrapper_test::JoinedMessaging messaging;
  const fs::path stop = platform::EnvRoot() / "store.stop";
  test_support::ChildProcess peer(PELRIN_IPC_TEST_PEER,
                                  {"record", std::to_string(static_cast<int>(ipc::ClientType::kAppStoreSide)),
                                   stop.string(), "120000", "80005"});
  ASSERT_TRUE(test_support::WaitForFile(stop.string() + ".ready"));
  MakeWindow();
  Click("authorize_option");
  Click("install_btn");
  std::string line;
  ASSERT_TRUE(test_support::WaitFor([&] {
    std::istringstream in(test_support::ReadFile(stop.string() + ".received"));
    return static_cast<bool>(std::getline(in, line));
  }));
  const json data = json::parse(line);
  ASSERT_TRUE(data.is_string()) << line;
  const json message = json::parse(data.get<std::string>());
  const auto handle = static_cast<int32_t>(
      static_cast<uint32_t>(platform::HandleToNumber(window_->GetHWND())));
  EXPECT_EQ(message, (json{{"state", "start_install"}, {"product_id", "sdk-7"}, {"hwnd", handle}}));
  test_support::WriteFile(stop, "");
  EXPECT_EQ(peer.Wait(), 0);
}

// Another process finds the window by its class and posts WM_USER+21: the
// AI option appears, selected, and the install source asks for it.
TEST_F(InstallWindowPages, AiStarterMessageFromAnotherProcessShowsTheOption) {
  MakeWindow();
  EXPECT_FALSE(Find("ai_launcher_option")->IsVisible());
  g_global_config->SetEnableAiStarter(0);
  auto child = test_support::ChildProcess::Fork([] {
    const platform::HWND window = platform::FindWindowW(u"pelrin_install", nullptr);
    return window != nullptr && platform::PostMessageW(window, platform::WM_USER + 21, 0, 0) ? 0 : 1;
  });
  ASSERT_EQ(child.Wait(), 0);
  ASSERT_TRUE(RunUntil([&] { return Find("ai_launcher_option")->IsVisible(); }));
  EXPECT_TRUE(FindAs<ui::Option>("ai_launcher_option")->IsSelected());
  EXPECT_TRUE(Find("ai_starter_label")->IsVisible());
  EXPECT_EQ(g_global_config->EnableAiStarter(), 1u);
}

// A child installer that took over posts WM_USER+20: the task learns that
// its child is ready, and the window exits.
TEST_F(InstallWindowPages, ChildInstallerMessageHandsOverAndExits) {
  MakeWindow();
  auto child = test_support::ChildProcess::Fork([] {
    const platform::HWND window = platform::FindWindowW(u"pelrin_install", nullptr);
    return window != nullptr && platform::PostMessageW(window, platform::WM_USER + 20, 0, 0) ? 0 : 1;
  });
  ASSERT_EQ(child.Wait(), 0);
  ASSERT_TRUE(RunUntil([&] { return !window_->IsAlive(); }));
  EXPECT_EQ(task_->child_ready().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(window_->IsExiting());
}

// Without a task the window plays the installing and complete states
// itself; the lite edition refuses instead and posts nothing after.
TEST_F(InstallWindowPages, NoTaskPostsInstallingAndComplete) {
  MakeWindow(/*with_task=*/false);
  Click("authorize_option");
  Click("install_btn");
  EXPECT_EQ(window_->page(), "installing_card");
  EXPECT_TRUE(shown_cards_.empty());
  EXPECT_EQ(window_->PostedStates(), (std::vector<int32_t>{impl::kStateInstalling, impl::kStateComplete}));
}

// The lite edition refuses with its card and exits; no completion is posted
// after the refusal (it would run the hand-over of a refused install).
TEST_F(InstallWindowPages, NoTaskOnTheLiteEditionRefusesAndPostsNothing) {
  // The product's installed state is answered once per process.
  if (!test_support::RunsAlone()) return;
  wrapper_test::PretendProductInstalled(1);
  ASSERT_TRUE(IsProductInstalled());
  MakeWindow(/*with_task=*/false);
  window_->OnClickButtonInstall();
  ASSERT_EQ(shown_cards_.size(), 1u);
  EXPECT_EQ(shown_cards_[0].first, "lite_version_refuse_card");
  EXPECT_TRUE(window_->IsExiting());
  EXPECT_TRUE(window_->PostedStates().empty());
  ASSERT_TRUE(RunUntil([&] { return !window_->IsAlive(); }));
}

// Reaching the complete page from the installing page makes the shortcuts,
// launches the product unless the pull-up type is 0, and ends the window.
TEST_F(InstallWindowPages, CompletePageLaunchesUnlessPullUpIsZeroAndExits) {
  for (int32_t pullup : {0, 1}) {
    {
      // The earlier window's fetch may still copy the source.
      std::lock_guard lock(g_global_config->ai_starter_mutex);
      g_global_config->source.pullup_type = pullup;
    }
    std::vector<std::string> events;
    base::SetEventSink([&events](const std::string& event, const base::EventParams&) { events.push_back(event); });
    MakeWindow();
    Click("authorize_option");
    Click("install_btn");
    window_->SwitchPage("installing_card", "install_complete_card", false);
    EXPECT_EQ(window_->page(), "install_complete_card");
    EXPECT_TRUE(window_->IsExiting());
    ASSERT_TRUE(RunUntil([&] { return !window_->IsAlive(); }));
    const auto exposures = PageExposures(*reports_);
    ASSERT_GE(exposures.size(), 2u);
    EXPECT_EQ(exposures[exposures.size() - 2], "installing_end");
    EXPECT_EQ(exposures.back(), "complete_begin");
    EXPECT_EQ(std::count(events.begin(), events.end(), "installer_launch_store"), pullup == 0 ? 0 : 1) << pullup;
    base::SetEventSink(nullptr);
    wrapper::InstallWrapper::ResetExitOnceForTesting();
  }
}

// With outer resources the app's own icon file becomes the window's icon;
// an app id that is no plain folder name is not made into a path.
TEST_F(InstallWindowPages, OuterIconOfTheAppBecomesTheWindowIcon) {
  g_global_config->use_outer_resource = true;
  g_global_config->source.app_id = "com.other.game";
  const auto icon = platform::ToHostPath(tool::GetInstallerResPath("com.other.game", "app.ico"));
  ASSERT_TRUE(icon.has_value());
  fs::create_directories(icon->parent_path());
  fs::copy_file(fs::path(PELRIN_SOURCE_DIR) / "resources/app.ico", *icon);
  MakeWindow();
  auto big = window_->GetIcon(ui::ICON_BIG);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->width, platform::GetSystemMetrics(platform::SM_CXICON));
  EXPECT_NE(window_->GetIcon(ui::ICON_SMALL), nullptr);
  window_->Exit();
  RunUntil([&] { return !window_->IsAlive(); });
  wrapper::InstallWrapper::ResetExitOnceForTesting();

  SetSourceAppId("..");
  MakeWindow();
  EXPECT_EQ(window_->GetIcon(ui::ICON_BIG), nullptr);
}

// Golden pictures of the start, custom and installing pages with the
// embedded fonts.
TEST_F(InstallWindowPages, PagesMatchGoldens) {
  // The goldens are the pages of a fresh process: what an earlier window of
  // the process leaves kept for the process's life changes the installing page.
  if (!test_support::RunsAlone()) return;
  MakeWindow();
  test_support::TempDir out("pages");
  auto snap = [&](const std::string& name) {
    const fs::path png = out.path() / name;
    ASSERT_TRUE(window_->SaveToPng(png.string()));
    test_support::ExpectMatchesGoldenPng(png, "tests/wrapper/golden", name);
  };
  snap("install_start_card.png");
  Click("authorize_option");
  Click("expand_btn");
  snap("custom_install_card.png");
  Click("install_btn");
  snap("installing_card.png");
}

// The comparison with a golden sees a control that is missing or moved:
// the start page's golden with its agreement box (16 by 16 pixels) blanked,
// or shifted by two pixels, no longer matches the page.
TEST_F(InstallWindowPages, GoldensSeeAMissingOrMovedControl) {
  MakeWindow();
  test_support::TempDir out("pages");
  const fs::path png = out.path() / "install_start_card.png";
  ASSERT_TRUE(window_->SaveToPng(png.string()));
  const ui::Rect box = Find("authorize_option")->GetPos();
  ASSERT_EQ(box.width(), 16);
  ASSERT_EQ(box.height(), 16);
  const fs::path golden = fs::path(PELRIN_SOURCE_DIR) / "tests/wrapper/golden/install_start_card.png";
  struct Case {
    const char* what;
    int shift_px;  // 0: blanked
  };
  for (const Case& c : {Case{"blanked", 0}, Case{"moved", 2}}) {
    SCOPED_TRACE(c.what);
    cairo_surface_t* page = cairo_image_surface_create_from_png(png.c_str());
    cairo_surface_t* changed = cairo_image_surface_create_from_png(golden.c_str());
    ASSERT_EQ(cairo_surface_status(page), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(changed), CAIRO_STATUS_SUCCESS);
    EXPECT_TRUE(test_support::CompareToGolden(changed, page).Matches()) << "the golden matches the page as it is";
    cairo_t* cr = cairo_create(changed);
    cairo_rectangle(cr, box.left, box.top, box.width(), box.height());
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    if (c.shift_px != 0) {
      cairo_set_source_surface(cr, page, c.shift_px, 0);
      cairo_rectangle(cr, box.left + c.shift_px, box.top, box.width(), box.height());
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    const test_support::GoldenDifference d = test_support::CompareToGolden(changed, page);
    EXPECT_FALSE(d.Matches()) << d.differing_pixels << " pixels differ, " << d.most_in_a_block << " in one block";
    cairo_surface_destroy(changed);
    cairo_surface_destroy(page);
  }
}

// ---- on a desktop ------------------------------------------------------------

constexpr std::uint32_t kDesktopRgb = 0x5B7EA4;

// Makes `server` a desktop as users have one: a coloured background, a
// window manager, a compositing manager when `composited`; the kit shows
// its windows there. The display settings hold while `settings` does.
void OpenDesktop(test_support::PrivateDisplay& server, bool composited,
                 std::list<test_support::ScopedSetting>& settings) {
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(server.PaintDesktop(kDesktopRgb));
  ASSERT_TRUE(server.StartWindowManager()) << "openbox (scripts/packages/test_tools.txt)";
  if (composited) {
    ASSERT_TRUE(server.StartCompositor()) << "xcompmgr (scripts/packages/test_tools.txt)";
  }
  settings.emplace_back("DISPLAY", server.name());
  settings.emplace_back("DBUS_SESSION_BUS_ADDRESS", server.UnreachableSessionBus());
  ASSERT_TRUE(ui::OpenDisplay());
}

// Until the window's place on the screen and the place it knows are both
// (left, top).
bool ShownAt(const test_support::PrivateDisplay& server, ui::WindowImplBase& window, int left, int top) {
  return test_support::WaitFor([&] {
    ui::MessageLoop::ForThisThread().RunPending();
    const ui::Rect r = window.GetWindowRect();
    return r.left == left && r.top == top &&
           server.WindowPosition(window.presenter()->native_window()) == std::make_pair(left, top);
  });
}

// The X window ids an xprop answer names ("window id # 0x400005, ..."),
// in its order.
std::vector<unsigned long> WindowIds(const std::string& xprop) {
  std::vector<unsigned long> ids;
  for (std::size_t at = xprop.find("0x"); at != std::string::npos; at = xprop.find("0x", at + 2)) {
    ids.push_back(std::stoul(xprop.substr(at), nullptr, 16));
  }
  return ids;
}

// The installer on a desktop as users have one: a coloured background, a
// window manager, with or without a compositing manager.
class InstallWindowOnDesktop : public InstallWindowPages, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    InstallWindowPages::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenDesktop(server_, GetParam(), desktop_settings_));
  }
  void TearDown() override {
    InstallWindowPages::TearDown();
    ui::CloseDisplay();
    desktop_settings_.clear();
  }

  // Pixels of the shadow margin of the window at `r` (the part outside its
  // card rectangle) that hide what lies under it: over the bare desktop
  // (`over_desktop`) those that show neither the desktop nor, where a
  // compositor blends the shadow in, the desktop under the shadow;
  // over other windows those that are black.
  std::size_t MarginPixelsHidingTheDesktop(const test_support::PrivateDisplay::Picture& picture, const ui::Rect& r,
                                           bool over_desktop) const {
    const ui::Rect& inset = vector_ctrl::kShadowInsetAt96Dpi;
    std::size_t hiding = 0;
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        const bool in_card =
            x >= r.left + inset.left && x < r.right - inset.right && y >= r.top + inset.top && y < r.bottom - inset.bottom;
        if (in_card || !picture.Contains(x, y)) continue;
        const std::uint32_t rgb = picture.At(x, y);
        const bool desktop = rgb == kDesktopRgb || (GetParam() && test_support::IsShadowOver(kDesktopRgb, rgb));
        if (over_desktop ? !desktop : rgb == 0) ++hiding;
      }
    }
    return hiding;
  }

  // Until the screen shows the window at `r` drawn (its middle not the
  // desktop) with nothing in its margin hiding what lies under it; with a
  // compositor over the bare desktop, the shadow just below the card shows.
  bool ShownWithTheDesktopAround(const ui::Rect& r, bool over_desktop, std::size_t& hiding) {
    return test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      const test_support::PrivateDisplay::Picture picture = server_.TakePicture();
      const int middle_x = r.left + r.width() / 2;
      const int middle_y = r.top + r.height() / 2;
      const int below_card = r.bottom - vector_ctrl::kShadowInsetAt96Dpi.bottom + 2;
      if (!picture.Contains(middle_x, middle_y) || picture.At(middle_x, middle_y) == kDesktopRgb) return false;
      hiding = MarginPixelsHidingTheDesktop(picture, r, over_desktop);
      const bool shadow = !over_desktop || !GetParam() ||
                          test_support::IsShadowOver(kDesktopRgb, picture.At(middle_x, below_card));
      return hiding == 0 && shadow;
    });
  }

  bool At(ui::WindowImplBase& window, int left, int top) { return ShownAt(server_, window, left, top); }

  test_support::PrivateDisplay server_{"-screen 0 1280x1024x24"};
  std::list<test_support::ScopedSetting> desktop_settings_;
};

// What a user meets: the window and its cards show the desktop around
// their cards, never a black frame; moved by its caption, the window
// stays where it was put through page changes, and a card opens centred
// on it there.
TEST_P(InstallWindowOnDesktop, MovedWindowStaysAndShowsTheDesktopAroundItsCards) {
  MakeWindow();
  window_->CenterWindow();
  window_->ShowWindow(true);
  std::size_t hiding = 0;
  EXPECT_TRUE(ShownWithTheDesktopAround(window_->GetWindowRect(), true, hiding)) << hiding << " margin pixels";

  const std::string native = std::to_string(window_->presenter()->native_window());
  ASSERT_EQ(server_.Query("xdotool windowmove " + native + " 150 120 && echo moved"), "moved\n");
  EXPECT_TRUE(At(*window_, 150, 120));

  // Then the user drags it by its caption band, off the buttons: the
  // window follows the pointer while the button is held (the pointer is
  // moved until it has).
  constexpr int kGrabX = 120;
  constexpr int kGrabY = 30;
  ASSERT_TRUE(window_->GetPaintManager().IsCaptionAt(kGrabX, kGrabY));
  const auto pointer = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
  server_.Query("xdotool mousemove " + pointer(150 + kGrabX, 120 + kGrabY) + " mousedown 1");
  const bool dragged = test_support::WaitFor([&] {
    ui::MessageLoop::ForThisThread().RunPending();
    server_.Query("xdotool mousemove " + pointer(211 + kGrabX, 160 + kGrabY) + " mousemove " +
                  pointer(210 + kGrabX, 160 + kGrabY));
    return server_.WindowPosition(window_->presenter()->native_window()) == std::make_pair(210, 160);
  });
  server_.Query("xdotool mouseup 1");
  EXPECT_TRUE(dragged);
  EXPECT_TRUE(At(*window_, 210, 160));

  Click("authorize_option");
  Click("expand_btn");
  ASSERT_EQ(window_->page(), "custom_install_card");
  EXPECT_TRUE(At(*window_, 210, 160));
  Click("install_btn");
  ASSERT_EQ(window_->page(), "installing_card");
  EXPECT_TRUE(At(*window_, 210, 160));
  const ui::Rect main = window_->GetWindowRect();
  EXPECT_EQ(main.left, 210);
  EXPECT_EQ(main.top, 160);

  // Closing asks with the quit card, over the window.
  bool card_seen = false;
  wrapper::SetCardShownHookForTesting([&](wrapper::CardDialog& card) {
    card_seen = true;
    const ui::Rect r = card.GetWindowRect();
    const int left = main.left + (main.width() - r.width()) / 2;
    const int top = main.top + (main.height() - r.height()) / 2;
    EXPECT_EQ(r, (ui::Rect{left, top, left + r.width(), top + r.height()}));
    EXPECT_TRUE(At(card, left, top));
    std::size_t black = 0;
    EXPECT_TRUE(ShownWithTheDesktopAround(r, false, black)) << black << " black margin pixels";
    card_test::SystemClose(card);
  });
  Click("close_btn");
  EXPECT_TRUE(RunUntil([&] { return card_seen; }));
}

// A card stays above the window it disables. The quit card is a dialog of
// the window (transient for it, off the task bar); a click on the dimmed
// window, which the window manager raises and focuses, brings the card
// forward and focused again, so the user's next click reaches it.
TEST_P(InstallWindowOnDesktop, TheCardStaysAboveTheWindowItDisables) {
  MakeWindow();
  window_->CenterWindow();
  window_->ShowWindow(true);
  const ui::Rect main = window_->GetWindowRect();
  ASSERT_TRUE(At(*window_, main.left, main.top));
  const unsigned long main_native = window_->presenter()->native_window();
  const auto click_at = [&](int x, int y) {
    server_.Query("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  };
  bool card_seen = false;
  int card_result = -1;
  wrapper::SetCardShownHookForTesting([&](wrapper::CardDialog& card) {
    card_seen = true;
    const ui::Rect r = card.GetWindowRect();
    EXPECT_TRUE(At(card, r.left, r.top));
    const unsigned long card_native = card.presenter()->native_window();
    const std::string id = std::to_string(card_native);
    EXPECT_EQ(WindowIds(server_.Query("xprop -id " + id + " WM_TRANSIENT_FOR")),
              std::vector<unsigned long>{main_native});
    const std::string marks = server_.Query("xprop -id " + id + " _NET_WM_WINDOW_TYPE _NET_WM_STATE");
    EXPECT_NE(marks.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << marks;
    EXPECT_NE(marks.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << marks;
    // The window itself stays a normal window with its task-bar entry.
    const std::string main_marks =
        server_.Query("xprop -id " + std::to_string(main_native) + " _NET_WM_WINDOW_TYPE _NET_WM_STATE");
    EXPECT_EQ(main_marks.find("SKIP_TASKBAR"), std::string::npos) << main_marks;

    // A click on the dimmed window, off the card.
    click_at(main.left + main.width() / 8, main.top + main.height() / 2);
    std::vector<unsigned long> stacking;
    std::vector<unsigned long> active;
    const bool card_in_front = test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      stacking = WindowIds(server_.Query("xprop -root _NET_CLIENT_LIST_STACKING"));
      active = WindowIds(server_.Query("xprop -root _NET_ACTIVE_WINDOW"));
      const auto main_at = std::find(stacking.begin(), stacking.end(), main_native);
      const auto card_at = std::find(stacking.begin(), stacking.end(), card_native);
      return main_at != stacking.end() && card_at != stacking.end() && main_at < card_at &&
             active == std::vector<unsigned long>{card_native};
    });
    EXPECT_TRUE(card_in_front) << "stacking " << testing::PrintToString(stacking) << ", active "
                               << testing::PrintToString(active) << "; main " << main_native << ", card "
                               << card_native;

    // The next click, on the card's cancel button, is the card's.
    const ui::Rect cancel = card.GetPaintManager().FindControl("cancel_btn")->GetPos();
    click_at(r.left + cancel.left + cancel.width() / 2, r.top + cancel.top + cancel.height() / 2);
    EXPECT_TRUE(test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      return !card.IsAlive();
    }));
    card_result = card.GetCloseResult();
    if (card.IsAlive()) card_test::SystemClose(card);
  });
  Click("close_btn");
  EXPECT_TRUE(RunUntil([&] { return card_seen; }));
  EXPECT_EQ(card_result, wrapper::kCardResultCancel);
  EXPECT_TRUE(window_->IsAlive());
}

// A card's edges show its own colour. Without a compositing manager the
// card is shaped to the pixels it covers more than half; those along its
// edges and rounded corners are partly covered and must show white, not
// white darkened by their coverage (a grey rim, grey specks on the
// corners). With one, every pixel there blends the card over the desktop.
TEST_P(InstallWindowOnDesktop, TheCardsEdgesShowItsOwnColour) {
  const bool composited = GetParam();
  constexpr std::uint32_t kCardRgb = 0xFFFFFF;
  constexpr int kCardColourTolerance = 16;  // per channel
  bool card_seen = false;
  wrapper::SetCardShownHookForTesting([&](wrapper::CardDialog& card) {
    card_seen = true;
    const ui::Rect r = card.GetWindowRect();
    EXPECT_TRUE(At(card, r.left, r.top));
    const ui::Rect& inset = vector_ctrl::kShadowInsetAt96Dpi;
    const ui::Rect shown = r.Deflate(inset);
    const int radius = vector_ctrl::kDialogCornerRadiusAt96Dpi;
    // The card's edge: one pixel either side of its rectangle, and in its
    // corners every pixel the rounding covers in part.
    const auto on_edge = [&](int x, int y) {
      const bool near_side = (x >= shown.left - 1 && x <= shown.left) || (x >= shown.right - 1 && x <= shown.right) ||
                             (y >= shown.top - 1 && y <= shown.top) || (y >= shown.bottom - 1 && y <= shown.bottom);
      const int coverage = vector_ctrl::RoundRectCoverage(x, y, static_cast<float>(shown.left),
                                                          static_cast<float>(shown.top), static_cast<float>(shown.width()),
                                                          static_cast<float>(shown.height()), static_cast<float>(radius));
      return near_side || (coverage > 0 && coverage < 255);
    };
    const auto near_card_colour = [&](std::uint32_t rgb) {
      for (int shift : {16, 8, 0}) {
        if (std::abs(static_cast<int>(rgb >> shift & 0xFF) - static_cast<int>(kCardRgb >> shift & 0xFF)) >
            kCardColourTolerance) {
          return false;
        }
      }
      return true;
    };
    // Between the desktop (under the shadow) and the card, channel by channel.
    const auto blended = [&](std::uint32_t rgb) {
      for (int shift : {16, 8, 0}) {
        const int got = static_cast<int>(rgb >> shift & 0xFF);
        const int desktop = static_cast<int>(kDesktopRgb >> shift & 0xFF);
        if (got < desktop * 3 / 4 || got > static_cast<int>(kCardRgb >> shift & 0xFF)) return false;
      }
      return true;
    };
    std::size_t edge_pixels = 0;
    std::size_t wrong = 0;
    std::string first_wrong;
    const bool drawn = test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      const test_support::PrivateDisplay::Picture picture = server_.TakePicture();
      const int middle_x = shown.left + shown.width() / 2;
      const int middle_y = shown.top + shown.height() / 2;
      return picture.Contains(middle_x, middle_y) && picture.At(shown.left + 2, middle_y) == kCardRgb;
    });
    EXPECT_TRUE(drawn);
    const test_support::PrivateDisplay::Picture picture = server_.TakePicture();
    for (int y = shown.top - 1; y <= shown.bottom; ++y) {
      for (int x = shown.left - 1; x <= shown.right; ++x) {
        if (!on_edge(x, y) || !picture.Contains(x, y)) continue;
        ++edge_pixels;
        const std::uint32_t rgb = picture.At(x, y);
        const bool right = composited ? blended(rgb) : rgb == kDesktopRgb || near_card_colour(rgb);
        if (right) continue;
        if (wrong++ == 0) {
          std::ostringstream where;
          where << std::hex << rgb << std::dec << " at " << x - shown.left << "," << y - shown.top;
          first_wrong = where.str();
        }
      }
    }
    EXPECT_GT(edge_pixels, 0u);
    EXPECT_EQ(wrong, 0u) << "of " << edge_pixels << " edge pixels; the first " << first_wrong;
    card_test::SystemClose(card);
  });
  // A card of its own over the bare desktop, as the program shows one
  // before its window exists.
  const int result = wrapper::TinyMessageBox::Show(nullptr, "pelrin_network_error_card", "none_card", u"提示",
                                                   u"网络异常，请检查网络后重试", data::DefaultPyxoGroupCfg(), u"好的",
                                                   u"", 0, false);
  EXPECT_TRUE(card_seen);
  EXPECT_EQ(result, 0);
}

// The quit card is open while installing (the close lock has run out) and
// the install completes meanwhile: the window hands over and ends, and its
// card goes with it, answering as if dismissed; nothing is left on the
// screen and the window's loop, the process's, ends.
TEST_P(InstallWindowOnDesktop, AnInstallThatCompletesUnderTheQuitCardTakesTheCardWithTheWindow) {
  MakeWindow();
  window_->CenterWindow();
  window_->ShowWindow(true);
  Click("authorize_option");
  Click("install_btn");
  ASSERT_EQ(window_->page(), "installing_card");
  ASSERT_TRUE(test_support::WaitFor([&] { return task_->main_started.load(); }));
  // The close lock's timer has run out.
  window_->GetPaintManager().FireDueTimers(std::chrono::steady_clock::now() + std::chrono::hours(1));

  int cards_shown = 0;
  bool card_gone_with_the_window = false;
  int card_result = -1;
  wrapper::SetCardShownHookForTesting([&](wrapper::CardDialog& card) {
    if (++cards_shown > 1) {
      card_test::SystemClose(card);
      return;
    }
    task_->Release();
    card_gone_with_the_window = test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      return !window_->IsAlive() && !card.IsAlive();
    });
    card_result = card.GetCloseResult();
    if (card.IsAlive()) card_test::SystemClose(card);
  });
  ASSERT_TRUE(window_->PostMessage(ui::WM_SYSCOMMAND, ui::SC_CLOSE, 0));
  EXPECT_TRUE(RunUntil([&] { return !window_->IsAlive(); }));
  EXPECT_EQ(cards_shown, 1);
  EXPECT_TRUE(card_gone_with_the_window);
  EXPECT_EQ(card_result, wrapper::kCardResultSystemClose);
  EXPECT_TRUE(window_->IsExiting());
}

// While the quit card disables the window, the window never takes the
// focus: a press on its caption band gives the focus to the card, so the
// window manager's close (Alt+F4) reaches the card, not the window. A close
// request that reaches the window all the same opens no second quit card.
// The user then quits: nothing is left on the screen and the loop ends.
TEST_P(InstallWindowOnDesktop, TheDisabledWindowLeavesTheFocusToItsQuitCard) {
  MakeWindow();
  window_->CenterWindow();
  window_->ShowWindow(true);
  const ui::Rect main = window_->GetWindowRect();
  ASSERT_TRUE(At(*window_, main.left, main.top));
  constexpr int kCaptionX = 120;
  constexpr int kCaptionY = 30;
  ASSERT_TRUE(window_->GetPaintManager().IsCaptionAt(kCaptionX, kCaptionY));
  int cards_shown = 0;
  bool card_focused = false;
  bool card_closed_by_the_window_manager = false;
  wrapper::SetCardShownHookForTesting([&](wrapper::CardDialog& card) {
    if (++cards_shown > 1) {
      card_test::SystemClose(card);
      return;
    }
    const auto card_active = [&] {
      ui::MessageLoop::ForThisThread().RunPending();
      return WindowIds(server_.Query("xprop -root _NET_ACTIVE_WINDOW")) ==
             std::vector<unsigned long>{card.presenter()->native_window()};
    };
    EXPECT_TRUE(test_support::WaitFor(card_active));
    // A close request to the window itself opens no second card.
    const std::size_t closes = Clicks(*reports_, "close_btn").size();
    ASSERT_TRUE(window_->PostMessage(ui::WM_SYSCOMMAND, ui::SC_CLOSE, 0));
    EXPECT_TRUE(test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      return Clicks(*reports_, "close_btn").size() == closes + 1;
    }));

    server_.Query("xdotool mousemove " + std::to_string(main.left + kCaptionX) + " " +
                  std::to_string(main.top + kCaptionY) + " click 1");
    // The window manager has handled the click (it focuses the window
    // clicked) once it has handled a request sent after it.
    const int desktops = std::stoi("0" + server_.Query("xdotool get_num_desktops"));
    server_.Query("xdotool set_num_desktops " + std::to_string(desktops + 1));
    ASSERT_TRUE(test_support::WaitFor([&] {
      return server_.Query("xdotool get_num_desktops") == std::to_string(desktops + 1) + "\n";
    }));
    card_focused = test_support::WaitFor(card_active);
    server_.Query("xdotool key alt+F4");
    card_closed_by_the_window_manager = test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      return !card.IsAlive();
    });
    if (card.IsAlive()) card_test::SystemClose(card);
  });
  Click("close_btn");
  EXPECT_TRUE(RunUntil([&] { return cards_shown > 0; }));
  EXPECT_EQ(cards_shown, 1);
  EXPECT_TRUE(card_focused);
  EXPECT_TRUE(card_closed_by_the_window_manager);
  ASSERT_TRUE(window_->IsAlive());

  // Now the user quits by the close button and confirms.
  card_answers_ = {"confirm_btn"};
  wrapper::SetCardShownHookForTesting([this](wrapper::CardDialog& card) { AnswerCard(card); });
  Click("close_btn");
  EXPECT_TRUE(RunUntil([&] { return !window_->IsAlive(); }));
  EXPECT_EQ(shown_cards_.size(), 1u);
  EXPECT_TRUE(window_->IsExiting());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCompositor, InstallWindowOnDesktop, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Composited" : "Shaped";
                         });

// ---- at a high DPI on a small screen ------------------------------------------

// The installer on a 1280 by 800 screen with a window manager and a 40 px
// panel, with or without a compositing manager, at a high DPI ("Xft.dpi"):
// at the display's scale the window would be taller than the work area on
// some pages, so it is drawn at the largest of the kit's scales at which
// every page fits.
struct SmallScreen {
  int dpi;
  bool composited;
};

void PrintTo(const SmallScreen& screen, std::ostream* out) {
  *out << screen.dpi << " dpi, " << (screen.composited ? "composited" : "shaped");
}

class InstallWindowOnASmallScreen : public InstallWindowPages, public testing::WithParamInterface<SmallScreen> {
 protected:
  void SetUp() override {
    InstallWindowPages::SetUp();
    ASSERT_NO_FATAL_FAILURE(OpenDesktop(server_, GetParam().composited, desktop_settings_));
    ASSERT_TRUE(server_.AddBottomPanel(kPanelPx));
    const int dpi = GetParam().dpi;
    ASSERT_EQ(server_.SetResources("Xft.dpi:\\t" + std::to_string(dpi) + "\\n"), 0);
    // The process reads the screen's DPI once; this one is the display's.
    tool::GetScreenDpi() = tool::ScreenDpi{dpi, dpi};
  }
  void TearDown() override {
    InstallWindowPages::TearDown();
    ui::CloseDisplay();
    desktop_settings_.clear();
    tool::GetScreenDpi() = tool::ScreenDpi{};
  }

  // Every shown button and option of the window, with its rectangle on the
  // screen.
  std::vector<std::pair<std::string, ui::Rect>> ButtonsOnScreen() {
    window_->Render();
    std::vector<std::pair<std::string, ui::Rect>> buttons;
    const ui::Rect r = window_->GetWindowRect();
    std::function<void(ui::Control*)> visit = [&](ui::Control* control) {
      if (control == nullptr || !control->IsVisible()) return;
      const ui::Rect pos = control->GetPos();
      if (dynamic_cast<ui::Button*>(control) != nullptr && !pos.empty()) {
        buttons.emplace_back(control->GetName(), pos.Offset(r.left, r.top));
      }
      if (auto* container = dynamic_cast<ui::Container*>(control)) {
        for (int i = 0; i < container->GetCount(); ++i) visit(container->GetItemAt(i));
      }
    };
    visit(window_->GetPaintManager().GetRoot());
    return buttons;
  }

  // The window on the screen where it says it is; its card (the window less
  // the shadow's margin) within the screen's width with its top on the
  // screen, and at the screen's top when it is taller than the screen (the
  // caption first); every button within the screen's width, below its top,
  // and above its bottom wherever the card fits.
  void ExpectOnTheScreen(const std::string& page) {
    SCOPED_TRACE(page);
    const ui::Rect r = window_->GetWindowRect();
    ASSERT_TRUE(At(*window_, r.left, r.top)) << r.left << "," << r.top;
    const ui::Rect card = r.Deflate(window_->GetPaintManager().GetLayeredInset());
    EXPECT_GE(card.left, kScreen.left);
    EXPECT_LE(card.right, kScreen.right);
    if (card.height() > kScreen.height()) {
      EXPECT_EQ(card.top, kScreen.top);
    } else {
      EXPECT_GE(card.top, kScreen.top);
      EXPECT_LE(card.bottom, kScreen.bottom);
    }
    const auto buttons = ButtonsOnScreen();
    EXPECT_GE(buttons.size(), 5u);
    for (const auto& [name, b] : buttons) {
      EXPECT_TRUE(b.left >= kScreen.left && b.right <= kScreen.right && b.top >= kScreen.top)
          << name << " at " << b.left << "," << b.top << "," << b.right << "," << b.bottom;
      if (card.height() <= kScreen.height()) {
        EXPECT_LE(b.bottom, kScreen.bottom) << name << " at " << b.left << "," << b.top << "," << b.right << ","
                                            << b.bottom;
      }
    }
    for (const char* caption_button : {"close_btn", "mini_btn"}) {
      const auto it = std::find_if(buttons.begin(), buttons.end(), [&](const auto& b) { return b.first == caption_button; });
      ASSERT_NE(it, buttons.end()) << caption_button;
      EXPECT_TRUE(kScreen.Intersect(it->second) == it->second) << caption_button;
    }
  }

  bool At(ui::WindowImplBase& window, int left, int top) { return ShownAt(server_, window, left, top); }

  // Until the server holds the window where and as large as it says it is:
  // a window manager may move a window and resize it in separate steps.
  bool Placed(ui::WindowImplBase& window) {
    return test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      const ui::Rect r = window.GetWindowRect();
      const std::uint64_t native = window.presenter()->native_window();
      return server_.WindowPosition(native) == std::make_pair(r.left, r.top) &&
             server_.WindowSize(native) == std::make_pair(r.width(), r.height());
    });
  }

  static constexpr int kPanelPx = 40;
  // The work area: the screen less the panel.
  static constexpr ui::Rect kScreen{0, 0, 1280, 800 - kPanelPx};
  test_support::PrivateDisplay server_{"-screen 0 1280x800x24"};
  std::list<test_support::ScopedSetting> desktop_settings_;
};

// Centred on the small screen, the start page keeps its caption buttons on
// it; the custom-install page, which grows the window downwards, moves it up
// as far as it must and no further. Both high DPIs draw the window at 125 %,
// where the custom-install page fits.
TEST_P(InstallWindowOnASmallScreen, TheWindowStaysOnTheScreen) {
  MakeWindow();
  EXPECT_EQ(window_->GetPaintManager().GetScale(), 125);
  window_->CenterWindow();
  window_->ShowWindow(true);
  ExpectOnTheScreen("start page");
  Click("authorize_option");
  Click("expand_btn");
  ASSERT_EQ(window_->page(), "custom_install_card");
  ExpectOnTheScreen("custom-install page");
  Click("expand_btn");
  ASSERT_EQ(window_->page(), "install_start_card");
  ExpectOnTheScreen("start page again");
}

// The user installs by clicks on the screen: opens the custom-install
// page, which grows the window, ticks the agreement box there and clicks
// install; each lies on the screen and takes the click.
TEST_P(InstallWindowOnASmallScreen, TheInstallStartsByClicks) {
  MakeWindow();
  window_->CenterWindow();
  window_->ShowWindow(true);
  const auto click = [&](const std::string& name) {
    window_->Render();
    ASSERT_TRUE(Placed(*window_));
    const ui::Rect r = window_->GetWindowRect();
    const ui::Control* control = Find(name);
    ASSERT_NE(control, nullptr) << name;
    const ui::Rect on_screen = control->GetPos().Offset(r.left, r.top);
    const int x = on_screen.left + on_screen.width() / 2;
    const int y = on_screen.top + on_screen.height() / 2;
    ASSERT_TRUE(kScreen.Contains(x, y)) << name << " at " << x << "," << y;
    server_.Query("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  };
  const auto until = [&](const std::function<bool()>& done) {
    return test_support::WaitFor([&] {
      ui::MessageLoop::ForThisThread().RunPending();
      return done();
    });
  };
  // What the pointer was over at the last click, for a click that went astray.
  const auto pointer = [&] { return "pointer " + server_.Query("xdotool getmouselocation"); };
  const ui::Size start_page = WindowSize();
  ASSERT_NO_FATAL_FAILURE(click("expand_btn"));
  ASSERT_TRUE(until([&] { return window_->page() == "custom_install_card"; })) << pointer();
  EXPECT_GT(WindowSize().cy, start_page.cy);
  ASSERT_NO_FATAL_FAILURE(click("authorize_option"));
  ASSERT_TRUE(until([&] { return InstallButtonEnabled(); })) << pointer();
  ASSERT_NO_FATAL_FAILURE(click("install_btn"));
  EXPECT_TRUE(until([&] { return window_->page() == "installing_card" && task_->main_started.load(); }))
      << window_->page() << ", " << shown_cards_.size() << " cards shown, " << pointer();
}

INSTANTIATE_TEST_SUITE_P(HighDpi, InstallWindowOnASmallScreen,
                         testing::Values(SmallScreen{192, false}, SmallScreen{192, true}, SmallScreen{144, false},
                                         SmallScreen{144, true}),
                         [](const testing::TestParamInfo<SmallScreen>& info) {
                           return "Dpi" + std::to_string(info.param.dpi) +
                                  (info.param.composited ? "Composited" : "Shaped");
                         });

}  // namespace

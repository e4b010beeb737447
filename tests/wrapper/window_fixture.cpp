#include "window_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/marks.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "global_config/global_config.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_client_type.h"
#include "platform/paths.h"
#include "common/ui/embedded_font.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "support/fresh_messaging_layer.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "ui/font_config.h"
#include "ui/message_loop.h"
#include "ui/skin_archive.h"
#include "wrapper/install_ui.h"
#include "wrapper/window_fetches.h"

namespace wrapper_test {
namespace {

constexpr std::uint16_t kSkinResourceId = 102;

// The windows' background fetches may outlast a test. The program ends them
// in its shut-down, which these test programs do not run: each ends them
// the same way before its exit destroys what they use.
class WindowFetchesEnd final : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(wrapper::StopWindowFetches(test_support::kDefaultWaitMs)); }
};
[[maybe_unused]] ::testing::Environment* const kWindowFetchesEnd =
    ::testing::AddGlobalTestEnvironment(new WindowFetchesEnd);

}  // namespace

namespace {

// Kept for the process: the windows draw with these fonts until it ends.
// Registered twice, a face would be matched among its own copies.
std::unique_ptr<ui::EmbeddedFonts>& LoadedFonts() {
  static std::unique_ptr<ui::EmbeddedFonts> fonts;
  return fonts;
}

// The temporary folder the process started with, taken before the test
// entry point gives each case one of its own.
const std::filesystem::path kStartTempFolder = [] {
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}();

// The environment root the fonts' files are written into: as lasting as
// the fonts' registration. Each case of a process gets a root of its own,
// removed at its end, and a case may point C: elsewhere.
const std::filesystem::path& FontRoot() {
  static const test_support::TempDir folder = [] {
    const test_support::ScopedSetting start_tmp("TMPDIR", kStartTempFolder.string());
    return test_support::TempDir("pelrin-fonts");
  }();
  return folder.path();
}

}  // namespace

void LoadSkinAndFonts() {
  if (ui::GetSkinArchive() == nullptr) {
    const platform::HMODULE module = platform::GetModuleHandleW(nullptr);
    const platform::HRSRC found =
        platform::FindResourceW(module, platform::MAKEINTRESOURCEW(kSkinResourceId), u"ZIPRES");
    ASSERT_NE(found, nullptr) << "no skin package in the test program";
    const auto* data = static_cast<const std::uint8_t*>(platform::LockResource(platform::LoadResource(module, found)));
    std::vector<std::uint8_t> bytes(data, data + platform::SizeofResource(module, found));
    std::string error;
    auto skin = ui::SkinArchive::OpenFromMemory("membuffer", std::move(bytes), &error);
    ASSERT_NE(skin, nullptr) << error;
    ui::SetSkinArchive(std::move(skin));
  }
  std::unique_ptr<ui::EmbeddedFonts>& fonts = LoadedFonts();
  if (!fonts) {
    const test_support::ScopedSetting font_root("PELRIN_WINROOT", (FontRoot() / "winroot").string());
    fonts = ui::LoadEmbeddedFonts(platform::GetModuleHandleW(nullptr), ui::InstallerFontSet());
    ASSERT_TRUE(fonts);
    ASSERT_EQ(fonts->registered_files.size(), 3u);
    // A thread that drew text before (an earlier test's window) would keep
    // a font map without them.
    ui::FontsChanged();
  }
}

void UseDefaultGroupCfgFetch() {
  wrapper::InstallUI::SetGroupCfgFetchForTesting([](const base::CancellationToken&) { return data::DefaultPyxoGroupCfg(); });
}

void UseInstallerSkin() {
  MultiInst::Instance().Init(u"Pelrin");
  ASSERT_NO_FATAL_FAILURE(LoadSkinAndFonts());
  UseDefaultGroupCfgFetch();
}

// Writes what makes the product count as installed: the main version and
// the three base components with their files, and a device verdict that
// does not ask for the knowledge base.
void PretendProductInstalled(int32_t client_type) {
  MultiInst& layout = MultiInst::Instance();
  ASSERT_TRUE(layout.SetMainVersion(u"3.1.0.0"));
  for (ComponentType kind : {100, 14, 16}) {
    ASSERT_TRUE(RegWriteString(platform::HKEY_LOCAL_MACHINE, layout.GetKeyPath(kind), u"Version", u"3.1.0.0"));
    const WString folder = layout.GetComponentPath(kind, true);
    for (const WString& file : ComponentFiles(kind)) {
      const auto host = platform::ToHostPath(folder + u"\\" + file);
      ASSERT_TRUE(host.has_value());
      std::filesystem::create_directories(host->parent_path());
      test_support::WriteFile(*host, "x");
    }
  }
  ASSERT_TRUE(layout.SetClientType(client_type));
  std::promise<AiStarterStatusResult> verdict;
  verdict.set_value(AiStarterStatusResult{2, ""});
  g_global_config->ai_starter_status = verdict.get_future().share();
}

void ForgetStoreShortcuts() {
  const MarkFlag mark(u"vavid.sdk.desktop_link.mark");
  EXPECT_TRUE(RegDeleteValues(mark.key_path, {mark.name}));
  EXPECT_TRUE(RegDeleteValues(MultiInst::Instance().GetEnvKeyPath() + u"\\Values", {u"LastLnk"}));
}

bool EndProducts(const std::filesystem::path& program) {
  std::error_code ec;
  const std::string target = std::filesystem::weakly_canonical(program, ec).string();
  // A zombie has no program link any more; a replaced file shows as deleted.
  const auto signal_running = [&] {
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec).string();
      if (link_ec || (exe != target && exe != target + " (deleted)")) continue;
      ::kill(std::stoi(pid), SIGTERM);
      any = true;
    }
    return any;
  };
  return test_support::WaitFor([&] { return !signal_running(); });
}

JoinedMessaging::JoinedMessaging() { IpcCenter::Instance().Init(ipc::ClientType::kPelrinInstaller); }

JoinedMessaging::~JoinedMessaging() { test_support::ResetMessagingLayer(); }

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ui::MessageLoop& loop = ui::MessageLoop::ForThisThread();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    if (!loop.RunPending()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void PumpPending() {
  ui::MessageLoop& loop = ui::MessageLoop::ForThisThread();
  for (int round = 0; round < 5; ++round) {
    if (!loop.RunPending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ScriptedTask::ScriptedTask(std::weak_ptr<impl::IInstallNotify> notify, OnCancel on_cancel, std::size_t components)
    : impl::InstallImpl(std::move(notify), impl::TaskSettings{}), on_cancel_(on_cancel) {
  for (std::size_t i = 0; i < components; ++i) {
    data::Component component;
    component.name = "component_" + std::to_string(i);
    components_.push_back(component);
  }
}

std::int32_t ScriptedTask::Main() {
  main_started = true;
  NotifyStart();
  bool released = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_ || (cancelled_ && on_cancel_ == OnCancel::kEnd); });
    released = released_;
  }
  if (released) {
    NotifyComplete();
  } else {
    NotifyCancel();
  }
  main_ended = true;
  return released ? 0 : 102;
}

void ScriptedTask::Cancel() {
  ++cancels;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

void ScriptedTask::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void ScriptedTask::RecordStoreStatus(const std::string&, const std::string&, const std::string&,
                                     std::optional<std::int32_t>) {}

CardAnswers::CardAnswers(std::function<int(wrapper::CardDialog&)> answer) {
  wrapper::SetCardShownHookForTesting([answer, mutex = mutex_, shown = shown_](wrapper::CardDialog& dialog) {
    {
      std::lock_guard lock(*mutex);
      shown->push_back(dialog.card_id());
    }
    dialog.Close(answer(dialog));
  });
}

CardAnswers::CardAnswers(int result) : CardAnswers([result](wrapper::CardDialog&) { return result; }) {}

CardAnswers::~CardAnswers() { wrapper::SetCardShownHookForTesting(nullptr); }

std::vector<std::string> CardAnswers::shown() const {
  std::lock_guard lock(*mutex_);
  return *shown_;
}

std::vector<base::EventParams> RecordedEvents(const std::string& name) {
  std::vector<base::EventParams> out;
  for (auto& [event, params] : base::RecentEvents()) {
    if (event == name) out.push_back(params);
  }
  return out;
}

FakeBrowser::FakeBrowser() {
  folder_ = std::filesystem::temp_directory_path() / ("pelrin-browser-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder_);
  // Readable and runnable by the desktop user the opener runs as.
  std::filesystem::permissions(folder_, std::filesystem::perms::all);
  record_ = folder_ / "opened.txt";
  const auto opener = folder_ / "xdg-open";
  test_support::WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record_.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  const char* path = std::getenv("PATH");
  old_path_ = path != nullptr ? path : "";
  setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
}

FakeBrowser::~FakeBrowser() {
  setenv("PATH", old_path_.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::vector<std::string> FakeBrowser::opened() const {
  std::vector<std::string> lines;
  std::istringstream in(test_support::ReadFile(record_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace wrapper_test

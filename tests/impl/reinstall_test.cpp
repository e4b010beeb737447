// The reinstall task on a product installed before it, run directly with the
// headless host; the product's side of message 10011 is a real second
// process (ipc_test_peer record as client type 10020).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/event_sink.h"
#include "base/install_paths.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "global_config/global_config.h"
#include "host_recorder.h"
#include "impl/headless_install_host.h"
#include "impl/reinstall.h"
#include "impl/store_ui_support.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_client_type.h"
#include "platform/env_root.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/fresh_messaging_layer.h"
#include "support/log_capture.h"
#include "support/scoped_global_config.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using ipc::ClientType;
using nlohmann::json;

constexpr char16_t kInstallPath[] = u"C:\\Program Files\\Velmora\\Pelrin Home";
constexpr char16_t kProductVersion[] = u"9.2.0.1";
// The first test expects the restored library to equal these bytes exactly.
constexpr char kBackupBytes[] = "store ui library of the product\x01\x02";
// Read from HKLM by Uninstall() to check the uninstall entry the task writes.
constexpr char16_t kUninstallKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelrin";

// Dereferences the optional at once, so a path that cannot be mapped to the host stops the test.
fs::path Host(const std::u16string& path) { return *platform::ToHostPath(path); }

// The peer takes its client type as a decimal number on its command line.
std::string Type(ClientType t) { return std::to_string(static_cast<int>(t)); }

class Reinstall : public testing::Test {
 protected:
  // What a case sets in the configuration, and the exit code the task
  // leaves there, go with the case.
  test_support::ScopedGlobalConfig config_;

  // Sets up an already installed product: install path, HKLM Version under key 1, client type 0,
  // and a store UI backup at the path the task restores from. The source settings ask for both
  // links and pull-up type 1.
  void SetUp() override {
    MultiInst& multi = MultiInst::Instance();
    multi.Init(u"Pelrin");
    ASSERT_TRUE(multi.SetInstallPath(kInstallPath));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, multi.GetKeyPath(1), u"Version", kProductVersion));
    ASSERT_TRUE(multi.SetClientType(0));
    product_dir_ = multi.GetComponentPath(1, true);
    test_support::WriteFile(Host(store_ui::support::GetStoreUiBackupPath()), kBackupBytes);
    // Shortens the restore retry delay so retries do not slow the tests.
    store_ui::support::SetRestoreRetryDelayForTesting(10);
    InstallSource& source = g_global_config->source;
    source.kivoral_main_version = "9.2.0.1";
    source.create_desktop_link = 1;
    source.create_start_menu_link = 1;
    source.pullup_type = 1;
    desktop_link_ = *platform::GetFolderPath(platform::CSIDL_DESKTOP) + u"\\Pelrin.lnk";
    start_menu_link_ = *platform::GetFolderPath(platform::CSIDL_COMMON_PROGRAMS) + u"\\Pelrin.lnk";
    // Joins the messaging layer as the installer, which every message the task sends goes out
    // through.
    IpcCenter::Instance().Init(ClientType::kPelrinInstaller);
  }
  // Writing the stop file ends the peer, which must exit with 0. Resetting the messaging layer
  // lets the next test call Init again from scratch.
  void TearDown() override {
    if (peer_) {
      test_support::WriteFile(stop_file_, "");
      EXPECT_EQ(peer_->Wait(), 0);
    }
    test_support::ResetMessagingLayer();
  }

  // Message 10011 goes to the global scope, which only an elevated process
  // joins (the tests run as root in CI).
  static bool CanReachProduct() { return platform::StartedElevated(); }

  // The product's process: records every message 10011 it receives.
  void StartProduct() {
    // The peer signals readiness with "<stop>.ready" and appends each message it receives as one
    // JSON line to "<stop>.received".
    stop_file_ = platform::EnvRoot() / "product.stop";
    peer_.emplace(PELRIN_IPC_TEST_PEER, std::vector<std::string>{"record", Type(ClientType::kDAdUzorodo),
                                                                 stop_file_.string(), "120000", "10011"});
    // Waiting for the ready file means the peer is listening before any task sends 10011.
    ASSERT_TRUE(test_support::WaitForFile(stop_file_.string() + ".ready"));
  }
  // Rereads the whole file on each poll and clears the previous parse, so lines are never counted
  // twice. On timeout it returns what it has and the expectation fails.
  std::vector<json> Received(std::size_t count) {
    const fs::path file = stop_file_.string() + ".received";
    std::vector<json> lines;
    EXPECT_TRUE(test_support::WaitFor([&] {
      lines.clear();
      std::istringstream in(test_support::ReadFile(file));
      for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
      return lines.size() >= count;
    }));
    return lines;
  }

  // Runs the task on a thread of its own, as the window's task thread.
  std::int32_t RunTask() {
    // Every record the host hands out lands in recorder_, which States() reads.
    auto host = impl::HeadlessInstallHost::Create(impl::ControlSettings{}, recorder_.Observer());
    auto task = std::make_shared<impl::Reinstall>(host, impl::TaskSettings{});
    host->AttachTask(task);
    std::int32_t result = -1;
    // Main runs on a thread of its own, as the window's task thread would, but the test blocks on
    // join, so result is set before it is read.
    std::thread([&] { result = task->Main(); }).join();
    // Records can reach the observer after Main returns, so the test waits for the status with the
    // final state before States() is read.
    const std::int32_t final_state = task->state();
    EXPECT_TRUE(recorder_.WaitFor<impl::InstallStatus>(
        [&](const impl::InstallStatus& s) { return s.state == final_state; }));
    return result;
  }
  std::vector<std::int32_t> States() {
    std::vector<std::int32_t> states;
    for (const auto& s : recorder_.All<impl::InstallStatus>()) states.push_back(s.state);
    return states;
  }
  static std::vector<base::EventParams> Events(const std::string& name) {
    std::vector<base::EventParams> found;
    for (const auto& [event, params] : base::RecentEvents()) {
      if (event == name) found.push_back(params);
    }
    return found;
  }
  static std::u16string Uninstall(const char16_t* value) {
    return RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, value, u"<none>");
  }

  std::u16string product_dir_;
  std::u16string desktop_link_;
  std::u16string start_menu_link_;
  fs::path stop_file_;
  std::optional<test_support::ChildProcess> peer_;
  impl_test::HostRecorder recorder_;
};

TEST_F(Reinstall, RepairsTheInstalledProductAndShowsIt) {
  // Skipped rather than failed when not elevated, since the peer could never receive the message.
  if (!CanReachProduct()) GTEST_SKIP() << "message 10011 needs the global scope: run as root";
  StartProduct();
  EXPECT_EQ(RunTask(), impl::kInstOk);
  // Exactly four statuses in this order; any extra or missing status fails the comparison.
  EXPECT_EQ(States(), (std::vector<std::int32_t>{impl::kStateStart, impl::kStateInstallStart,
                                                 impl::kStateInstalled, impl::kStateComplete}));
  EXPECT_EQ(test_support::ReadFile(Host(base::JoinPath(product_dir_, u"store_ui_dll.dll"))), kBackupBytes);
  EXPECT_TRUE(fs::exists(Host(desktop_link_)));
  EXPECT_TRUE(fs::exists(Host(start_menu_link_)));
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    EXPECT_EQ(RegReadString(root, u"Software\\Classes\\.apk", u"", u"<none>"), u"Kivoral.apk");
  }
  EXPECT_EQ(Uninstall(u"DisplayVersion"), u"9.2.0.1");
  EXPECT_TRUE(Uninstall(u"UninstallString").ends_with(u"\" --oem-uninstall=0 --uninstall-entry=2"));
  EXPECT_NE(RegReadString(HKEY_CLASSES_ROOT, u"Pelrin", u"URL Protocol", u"<none>"), u"<none>");
  // With pullup_type 1 from SetUp, the single message asks for both the main window and the tray.
  EXPECT_EQ(Received(1), (std::vector<json>{json{{"show_main_window", true}, {"show_tray", true}}}));
  EXPECT_EQ(g_global_config->exit_code.load(), 0);
  EXPECT_EQ(Events("installer_install_complete"),
            (std::vector<base::EventParams>{
                {{"duration_time", "0"}, {"error_code", "0"}, {"error_message", ""}, {"result", "0"}}}));
  EXPECT_TRUE(Events("ry_error").empty());
}

TEST_F(Reinstall, WindowShowPayloadFollowsThePullUpType) {
  if (!CanReachProduct()) GTEST_SKIP() << "message 10011 needs the global scope: run as root";
  StartProduct();
  // Types 1, 3 and 2 map in order to the three payloads below: both shown, both hidden, tray only.
  for (std::int32_t pullup_type : {1, 3, 2}) {
    g_global_config->source.pullup_type = pullup_type;
    ASSERT_TRUE(impl::SwitchToNormalMode(kProductVersion, impl::ReadSwitchOptions()));
  }
  EXPECT_EQ(Received(3), (std::vector<json>{json{{"show_main_window", true}, {"show_tray", true}},
                                            json{{"show_main_window", false}, {"show_tray", false}},
                                            json{{"show_main_window", false}, {"show_tray", true}}}));
  // Written compactly with the keys in byte order, as the product reads them.
  EXPECT_EQ(impl::MakeWindowShowMessage({false, false, false, true}).dump(), R"({"show_main_window":false,"show_tray":true})");
  // Options left at their defaults produce an empty object, not keys set to false.
  EXPECT_EQ(impl::MakeWindowShowMessage({}).dump(), "{}");
}

TEST_F(Reinstall, MissingBackupLeavesAnEmptyLibraryAndTheTaskSucceeds) {
  // Without a backup, the task still creates the library's folder and an empty library, and the
  // task succeeds.
  fs::remove(Host(store_ui::support::GetStoreUiBackupPath()));
  fs::remove_all(Host(product_dir_));  // the library's folder is made again
  g_global_config->source.create_desktop_link = 0;
  EXPECT_EQ(RunTask(), impl::kInstOk);
  const fs::path library = Host(base::JoinPath(product_dir_, u"store_ui_dll.dll"));
  ASSERT_TRUE(fs::is_regular_file(library));
  EXPECT_EQ(fs::file_size(library), 0u);
  // No desktop link was asked for; everything else still happened.
  EXPECT_FALSE(fs::exists(Host(desktop_link_)));
  EXPECT_TRUE(fs::exists(Host(start_menu_link_)));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\Classes\\.apk", u"", u"<none>"), u"Kivoral.apk");
  EXPECT_EQ(Uninstall(u"DisplayName"), u"Pelrin");
}

TEST_F(Reinstall, LibraryThatCannotBeWrittenFailsTheTaskBeforeAnyOtherStep) {
  // A file where the library's folder belongs: neither copy nor empty file.
  fs::remove_all(Host(product_dir_));
  // A regular file at the folder's path makes both the copy and the empty file fail.
  test_support::WriteFile(Host(product_dir_), "not a folder");
  // The task stops at this step: the states end in kStateError, and the checks below show no link,
  // no uninstall entry and no .apk association were written.
  EXPECT_EQ(RunTask(), impl::kInstSwitchToNormalModeFailed);
  EXPECT_EQ(States(), (std::vector<std::int32_t>{impl::kStateStart, impl::kStateInstallStart, impl::kStateError}));
  EXPECT_EQ(g_global_config->exit_code.load(), impl::kInstSwitchToNormalModeFailed);
  const auto errors = Events("ry_error");
  ASSERT_EQ(errors.size(), 1u);
  // Exactly one ry_error, with code 107, and one completion event with the same code and result
  // -1.
  EXPECT_EQ(errors[0].at("error_code"), "107");
  EXPECT_EQ(errors[0].at("detail_code_0"), "0");
  EXPECT_EQ(errors[0].at("error_message"), "");
  const auto completes = Events("installer_install_complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].at("error_code"), "107");
  EXPECT_EQ(completes[0].at("result"), "-1");
  EXPECT_FALSE(fs::exists(Host(desktop_link_)));
  EXPECT_EQ(Uninstall(u"DisplayName"), u"<none>");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\Classes\\.apk", u"", u"<none>"), u"<none>");
}

TEST_F(Reinstall, QueryEndsAtOnceWithoutTheAssistantAndWaitsForASilentOne) {
  // A long timeout: only a query that never went out can end well before it.
  impl::SetReinstallTimingForTesting(600000);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(impl::SwitchToNormalMode(kProductVersion, impl::ReadSwitchOptions()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));

  // The assistant is there but never answers: the step lasts the timeout.
  const fs::path stop = platform::EnvRoot() / "assistant.stop";
  // A peer registered as kZUrOriroreru receives the query but never answers, so the step has to
  // wait out the whole timeout.
  test_support::ChildProcess assistant(PELRIN_IPC_TEST_PEER, {"record", Type(ClientType::kZUrOriroreru),
                                                              stop.string(), "120000", "1"});
  ASSERT_TRUE(test_support::WaitForFile(stop.string() + ".ready"));
  constexpr auto kShortTimeout = std::chrono::milliseconds(1500);
  impl::SetReinstallTimingForTesting(kShortTimeout.count());
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(impl::SwitchToNormalMode(kProductVersion, impl::ReadSwitchOptions()));
  // At least 1500 ms shows the step waited for the silent assistant instead of returning early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortTimeout);
  test_support::WriteFile(stop, "");
  EXPECT_EQ(assistant.Wait(), 0);
  // Set back to 0 before the test ends, so the next test does not inherit the short timeout.
  impl::SetReinstallTimingForTesting(0);
}

TEST_F(Reinstall, ContextMenuProgramsRunThroughTheLaunchLayer) {
  // The product's registration program and a regsvr32 on the search path,
  // both recording how they were called.
  test_support::TempDir bin;
  const fs::path calls = bin.path() / "calls";
  // Each script appends its own base name and arguments as one line to calls, then exits with the
  // given code.
  auto script = [&](const fs::path& file, int exit_code) {
    fs::create_directories(file.parent_path());
    test_support::WriteFile(file, "#!/bin/sh\nprintf '%s %s\\n' \"$(basename \"$0\")\" \"$*\" >> '" + calls.string() +
                                      "'\nexit " + std::to_string(exit_code) + "\n");
    fs::permissions(file, fs::perms::owner_all);
  };
  const fs::path app = Host(base::JoinPath(product_dir_, u"win11_context_menu\\VAVidContextMenuApp.exe"));
  script(app, 0);
  script(bin.path() / "regsvr32", 0);
  // Putting bin first on PATH makes the launch layer find this regsvr32 before any other.
  setenv("PATH", (bin.path().string() + ":" + getenv("PATH")).c_str(), 1);
  EXPECT_TRUE(impl::RegisterContextMenus());
  const std::string library = platform::ToUtf8(base::JoinPath(product_dir_, u"context_menu_ext.dll"));
  // The product's program runs first with /i, then regsvr32 /s on context_menu_ext.dll in the
  // product folder.
  EXPECT_EQ(test_support::ReadFile(calls), "VAVidContextMenuApp.exe /i\nregsvr32 /s " + library + "\n");

  // Each of the two failure cases makes the whole call return false.
  script(app, 3);  // a failing program fails the registration
  EXPECT_FALSE(impl::RegisterContextMenus());
  fs::remove(app);  // so does a missing one
  EXPECT_FALSE(impl::RegisterContextMenus());
}

TEST_F(Reinstall, BeforeWindowsTenOnlyThePresentAssistantLibraryIsRegistered) {
  test_support::TempDir dir;
  const fs::path profile = dir.path() / "windows81.json";
  // Version 6.3 build 9600 puts the platform before Windows 10, where only the assistant library
  // is registered.
  test_support::WriteFile(profile, R"({"windows_version":{"major":6,"minor":3,"build":9600}})");
  setenv("PELRIN_PLATFORM_PROFILE", profile.c_str(), 1);
  const fs::path app = Host(base::JoinPath(product_dir_, u"win11_context_menu\\VAVidContextMenuApp.exe"));
  fs::create_directories(app.parent_path());
  // Exits 7, so if this program ran, the registration would fail; both calls succeeding shows it
  // was skipped.
  test_support::WriteFile(app, "#!/bin/sh\nexit 7\n");  // would fail the registration if it ran
  fs::permissions(app, fs::perms::owner_all);
  const std::u16string assistant = base::JoinPath(product_dir_, u"KivoralAiAssistantContextMenu.dll");

  test_support::LogCapture log;
  // The first call has no assistant library present and registers nothing; the second, after the
  // file exists, runs regsvr32 once on it.
  EXPECT_TRUE(impl::RegisterContextMenus());
  test_support::WriteFile(Host(assistant), "");
  EXPECT_TRUE(impl::RegisterContextMenus());
  const auto registrations = log.StopAndReadLinesWith("regsvr32");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_NE(registrations[0].find(platform::ToUtf8(assistant)), std::string::npos) << registrations[0];
  // The profile is removed so later tests see the default platform.
  unsetenv("PELRIN_PLATFORM_PROFILE");
}

}  // namespace

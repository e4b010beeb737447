/*
 * Tests the component install steps end to end on a real file tree. Each test makes data, download
 * and product folders under a temporary root and packs archives with 7zz. Each archive holds a
 * shell Setup that writes its arguments and working folder beside the component's folder. The test
 * then runs InstallComps through StepsTask on a list it chooses and checks folders, files, return
 * codes and recorded events. Events come from base::RecentEvents, which can hold earlier tests'
 * events, so counts are taken as differences from a count made before the run.
 */
#include "impl/component_steps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "impl/install_impl.h"
#include "base/event_sink.h"
#include "platform/paths.h"
#include "support/log_capture.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::RunCommand;
using test_support::TempDir;
using test_support::WriteFile;

// A task that runs the component steps on a list the test gives.
class StepsTask : public impl::InstallImpl {
 public:
  // Built with an empty weak_ptr and default settings, so the task has no notifier; only
  // InstallComps and ReleaseUnzipTool are exposed for the tests.
  StepsTask() : InstallImpl(std::weak_ptr<impl::IInstallNotify>(), impl::TaskSettings{}) {}
  using InstallImpl::InstallComps;
  using InstallImpl::ReleaseUnzipTool;
  // Main does nothing, because the tests call InstallComps directly.
  std::int32_t Main() override { return impl::kInstOk; }
  // Cancel trips cancel_source_, which CancelEndsARunningSetup needs in order to stop a Setup that
  // never exits.
  void Cancel() override { cancel_source_.Cancel(); }
  void Pause() override {}
  void Resume() override {}
  // Replaces the whole list that InstallComps walks, in the given order.
  void SetComponents(std::vector<data::Component> list) { components_ = std::move(list); }
};

// The Setup every fixture component carries: it records its arguments (one
// a line) and folder, then exits with the code in "exit_code" beside it,
// waiting first while a "hang" file exists.
constexpr char kSetupScript[] =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/../$(basename \"$(pwd)\").args\"\n"
    "pwd > \"$(dirname \"$0\")/../$(basename \"$(pwd)\").cwd\"\n"
    "if [ -f hang ]; then touch started; while :; do sleep 1; done; fi\n"
    "exit $(cat exit_code 2>/dev/null || echo 0)\n";

// Splits on '\n' and drops any text after the last newline, so "a\nb" gives {"a"}. The Setup's
// printf ends every line with '\n', so none of its lines are lost.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// The bool comparison adds 0 or 1 per event, so the result is the number of recent events with
// this exact name.
int CountEvents(const std::string& event) {
  int n = 0;
  for (const auto& [name, params] : base::RecentEvents()) n += name == event;
  return n;
}

// Keeps overwriting, so it returns the params of the last match, or empty params when nothing
// matched.
base::EventParams LastEvent(const std::string& event) {
  base::EventParams last;
  for (const auto& [name, params] : base::RecentEvents()) {
    if (name == event) last = params;
  }
  return last;
}

class ComponentSteps : public testing::Test {
 protected:
  // Paths go into the config in Windows form. The set_current_component callback copies each
  // announced name into current_, so a test can see which component was current when the pass
  // stopped.
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    fs::create_directories(root() / "data");
    fs::create_directories(root() / "download");
    fs::create_directories(root() / "product");
    config_.layout.data_dir = platform::ToWindowsPath(root() / "data");
    config_.layout.component_dir = platform::ToWindowsPath(root() / "download");
    config_.main_version_dir = platform::ToWindowsPath(root() / "product");
    config_.main_version = "9.1.2.3";
    config_.install_ui = 1;
    config_.set_current_component = [this](const std::string& name) { current_ = name; };
  }

  const fs::path& root() const { return tmp_.path(); }
  // The Setup's .args and .cwd files land in this folder's parent, named after the component.
  fs::path ComponentDir(const std::string& name) const { return root() / "data" / "Component" / name; }

  // Packs a component archive with 7zz: Setup plus `files`, and a file of
  // `filler_bytes` bytes that do not compress when that is not 0.
  void MakeArchive(const std::string& name, const std::vector<std::string>& files, const std::string& exit_code = "0",
                   bool hang = false, std::size_t filler_bytes = 0) {
    // Each component gets its own source folder, so archives never share files.
    const fs::path src = root() / ("src-" + name);
    fs::create_directories(src);
    WriteFile(src / "Setup.exe", kSetupScript);
    WriteFile(src / "exit_code", exit_code);
    if (hang) WriteFile(src / "hang", "");
    for (const auto& f : files) WriteFile(src / f, "x");
    if (filler_bytes != 0) {
      // Fixed seed 7 gives the same bytes every run. Random bytes defeat LZMA2, so 24 MiB of
      // filler stays about 24 MiB once extracted.
      std::mt19937_64 gen(7);
      std::string filler(filler_bytes, '\0');
      for (auto& c : filler) c = static_cast<char>(gen());
      WriteFile(src / "filler.bin", filler);
    }
    const fs::path archive = root() / "download" / (name + ".7z");
    // The cd and "." make the entries relative to the source folder, so Setup.exe sits at the
    // archive's top level.
    ASSERT_EQ(RunCommand("cd '" + src.string() + "' && 7zz a -bd -bso0 -bsp0 -m0=lzma2 '" + archive.string() +
                         "' . >/dev/null"),
              0);
  }

  // The version "1.0" shows up in the log lines that LogLinesNameTheSerialPassAndItsStepChain
  // matches.
  static data::Component Comp(const std::string& name, std::int32_t type) {
    data::Component c;
    c.name = name;
    c.type = type;
    c.version = "1.0";
    return c;
  }

  // The files the product component is checked for; MissingProductFileFailsWithErrorNine leaves
  // out Uninstall.exe.
  static std::vector<std::string> ProductFiles() {
    return {"PelrinLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"};
  }

  TempDir tmp_;
  impl::ComponentStepConfig config_;
  // Starts as "unset" so a callback that never ran can be told apart from one that set "".
  std::string current_ = "unset";
};

TEST_F(ComponentSteps, InstallsEveryComponentAndSkipsTypeTwo) {
  MakeArchive("Pelrin", ProductFiles());
  MakeArchive("Box", {"box.bin"});
  // Not an archive, but type 2 is never extracted, so its contents are never read.
  WriteFile(root() / "download" / "Skipped.7z", "not read");
  // A leftover file where the product's folder goes, and a stale folder.
  fs::create_directories(ComponentDir("Pelrin").parent_path());
  // A plain file where the folder belongs; the pass has to replace it with the extracted folder.
  WriteFile(ComponentDir("Pelrin"), "leftover");
  fs::create_directories(ComponentDir("Box"));
  WriteFile(ComponentDir("Box") / "stale.txt", "old");

  StepsTask task;
  task.SetComponents({Comp("Pelrin", 1), Comp("Skipped", 2), Comp("Box", 3)});
  const int starts_before = CountEvents("installer_component_install_start");
  ASSERT_EQ(task.InstallComps(config_), impl::kInstOk);

  EXPECT_TRUE(fs::exists(ComponentDir("Pelrin") / "resources/icon/apk.ico"));
  EXPECT_TRUE(fs::exists(ComponentDir("Box") / "box.bin"));
  EXPECT_FALSE(fs::exists(ComponentDir("Box") / "stale.txt"));
  EXPECT_FALSE(fs::exists(ComponentDir("Skipped")));
  // The Setup ran with the component's own folder as its working directory.
  EXPECT_EQ(Lines(ReadFile(ComponentDir("Pelrin").parent_path() / "Pelrin.cwd")),
            std::vector<std::string>{fs::canonical(ComponentDir("Pelrin")).string()});
  EXPECT_EQ(ReadFile(root() / "product" / "MAIN_VERSION"), "9.1.2.3");
  // install_ui 1: every archive goes, the skipped component's too.
  EXPECT_TRUE(fs::is_empty(root() / "download"));
  EXPECT_EQ(current_, "");
  // Two starts, one each for Pelrin and Box; type 2 produces none.
  EXPECT_EQ(CountEvents("installer_component_install_start") - starts_before, 2);
  EXPECT_EQ(LastEvent("installer_component_install_end").at("result"), "0");
}

TEST_F(ComponentSteps, SetupExitCodeFailsTheComponentWithErrorThree) {
  // Setup exits with 5: the result is error 3 with detail 5, and Later is never reached.
  MakeArchive("Pelrin", ProductFiles(), "5");
  MakeArchive("Later", {});
  // With install_ui 0 the failed component's archive stays in download.
  config_.install_ui = 0;
  StepsTask task;
  task.SetComponents({Comp("Pelrin", 1), Comp("Later", 3)});
  EXPECT_EQ(task.InstallComps(config_), impl::kInstSetupFailed);
  const auto error = LastEvent("ry_error");
  EXPECT_EQ(error.at("error_code"), "3");
  EXPECT_EQ(error.at("detail_code_0"), "5");
  const auto end = LastEvent("installer_component_install_end");
  EXPECT_EQ(end.at("result"), "-1");
  EXPECT_EQ(end.at("error_message"), "install_error=3");
  EXPECT_EQ(current_, "Pelrin");
  EXPECT_FALSE(fs::exists(ComponentDir("Later")));
  EXPECT_FALSE(fs::exists(root() / "product" / "MAIN_VERSION"));
  EXPECT_TRUE(fs::exists(root() / "download" / "Pelrin.7z"));
}

TEST_F(ComponentSteps, MissingProductFileFailsWithErrorNine) {
  MakeArchive("Pelrin", {"PelrinLauncher.exe", "resources/icon/apk.ico"});
  StepsTask task;
  task.SetComponents({Comp("Pelrin", 1)});
  EXPECT_EQ(task.InstallComps(config_), impl::kInstIntegrityFailed);
  const auto error = LastEvent("ry_error");
  EXPECT_EQ(error.at("error_code"), "9");
  EXPECT_NE(error.at("error_message").find("Uninstall.exe"), std::string::npos);
  // No .args file shows the Setup never ran once the product check failed.
  EXPECT_FALSE(fs::exists(ComponentDir("Pelrin").parent_path() / "Pelrin.args"));
}

TEST_F(ComponentSteps, BrokenOrHostileArchiveFailsWithErrorFive) {
  WriteFile(root() / "download" / "Bad.7z", "7z garbage");
  StepsTask task;
  task.SetComponents({Comp("Bad", 3)});
  const int errors_before = CountEvents("ry_error");
  EXPECT_EQ(task.InstallComps(config_), impl::kInstExtractFailed);
  // Exactly one error event for a broken archive, not one per failed step.
  EXPECT_EQ(CountEvents("ry_error") - errors_before, 1);
  const auto error = LastEvent("ry_error");
  EXPECT_EQ(error.at("error_code"), "5");
  EXPECT_NE(error.at("detail_code_0"), "0");
  EXPECT_FALSE(error.at("error_message").empty());
}

// A component that does not fit on the data disk fails as an extraction,
// and the disk is not filled by trying.
TEST_F(ComponentSteps, ComponentLargerThanTheDataDiskFailsWithErrorFive) {
  // 16 MiB tmpfs against 24 MiB of filler; the test is skipped where no tmpfs can be mounted.
  test_support::SmallTmpfs disk(16u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  MakeArchive("Big", {}, "0", false, 24u << 20);
  config_.layout.data_dir = platform::ToWindowsPath(disk.path());
  StepsTask task;
  task.SetComponents({Comp("Big", 3)});
  EXPECT_EQ(task.InstallComps(config_), impl::kInstExtractFailed);
  const auto error = LastEvent("ry_error");
  EXPECT_EQ(error.at("error_code"), "5");
  EXPECT_EQ(error.at("detail_code_0"), std::to_string(ENOSPC));
  // The partial filler is gone, and no Setup ran after the failed extraction.
  EXPECT_FALSE(fs::exists(disk.path() / "Component" / "Big" / "filler.bin"));
  EXPECT_FALSE(fs::exists(disk.path() / "Component" / "Big.args")) << "Setup ran";
}

// A component folder that is a link is removed as a link: what it leads to
// stays untouched.
TEST_F(ComponentSteps, LeftoverLinkIsRemovedWithoutFollowingIt) {
  MakeArchive("Box", {"box.bin"});
  fs::create_directories(root() / "elsewhere");
  WriteFile(root() / "elsewhere" / "precious.txt", "keep");
  fs::create_directories(ComponentDir("Box").parent_path());
  // The component folder is a link to a folder holding a file the pass must not touch.
  fs::create_directory_symlink(root() / "elsewhere", ComponentDir("Box"));
  StepsTask task;
  task.SetComponents({Comp("Box", 3)});
  EXPECT_EQ(task.InstallComps(config_), impl::kInstOk);
  EXPECT_EQ(ReadFile(root() / "elsewhere" / "precious.txt"), "keep");
  EXPECT_FALSE(fs::exists(root() / "elsewhere" / "box.bin"));
  EXPECT_FALSE(fs::is_symlink(ComponentDir("Box")));
  EXPECT_TRUE(fs::exists(ComponentDir("Box") / "box.bin"));
}

TEST_F(ComponentSteps, UnsafeNameBuildsNoPath) {
  WriteFile(root() / "data" / "keep.txt", "keep");
  StepsTask task;
  // "..": data/Component/.. is data itself, so a built path would reach keep.txt.
  task.SetComponents({Comp("..", 3)});
  EXPECT_EQ(task.InstallComps(config_), impl::kInstExtractFailed);
  EXPECT_EQ(ReadFile(root() / "data" / "keep.txt"), "keep");
  // A name containing a separator yields an empty path instead of a nested one.
  EXPECT_TRUE(impl::ComponentExtractDir(config_, Comp("a/b", 1)).empty());
}

TEST_F(ComponentSteps, MissingProductFolderWritesNoMainVersion) {
  MakeArchive("Pelrin", ProductFiles());
  fs::remove_all(root() / "product");
  StepsTask task;
  task.SetComponents({Comp("Pelrin", 1)});
  EXPECT_EQ(task.InstallComps(config_), impl::kInstOk);
  EXPECT_FALSE(fs::exists(root() / "product"));
}

// The Setup command line, byte for byte, and as the Setup reads it back.
TEST_F(ComponentSteps, SetupCommandLineForBothOptionSets) {
  // Each case pairs a flag setting with its exact command line and the argument list the Setup
  // reads back. ctrl_flags 1u<<1 adds --install-engine "1", and auto_start_market 0 adds
  // --no-create-service "".
  struct Case {
    const char* what;
    std::uint32_t ctrl_flags;
    std::uint32_t auto_start_market;
    const char16_t* golden;
    std::vector<std::string> args;
  } cases[] = {
      {"defaults", 0, 1,
       u"--install \"1\" --no-create-desktop-link \"1\" --no-create-start-menu-link \"1\" ",
       {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}},
      {"engine, no service", 1u << 1, 0,
       u"--install \"1\" --install-engine \"1\" --no-create-desktop-link \"1\" --no-create-service \"\" "
       u"--no-create-start-menu-link \"1\" ",
       {"--install", "1", "--install-engine", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
        "--no-create-start-menu-link", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config_.ctrl_flags = c.ctrl_flags;
    config_.auto_start_market = c.auto_start_market;
    EXPECT_EQ(impl::SetupCommandLine(config_, Comp("Pelrin", 1)), c.golden);
    // Packed again on every pass, because a successful install with install_ui 1 deletes the
    // archive.
    MakeArchive("Pelrin", ProductFiles());
    StepsTask task;
    task.SetComponents({Comp("Pelrin", 1)});
    ASSERT_EQ(task.InstallComps(config_), impl::kInstOk);
    EXPECT_EQ(Lines(ReadFile(ComponentDir("Pelrin").parent_path() / "Pelrin.args")), c.args);
  }
  // Only the product component gets the engine option.
  config_.ctrl_flags = 1u << 1;
  // Box is type 3, so the engine flag adds nothing to its command line.
  EXPECT_EQ(impl::SetupCommandLine(config_, Comp("Box", 3)).find(u"install-engine"), WString::npos);
}

TEST_F(ComponentSteps, CancelEndsARunningSetup) {
  MakeArchive("Box", {}, "0", /*hang=*/true);
  StepsTask task;
  task.SetComponents({Comp("Box", 3)});
  const int errors_before = CountEvents("ry_error");
  std::atomic<std::int32_t> result{-1};
  // Setup touches "started" in its folder before it loops forever; the wait below spins until that
  // file exists.
  std::thread runner([&] { result = task.InstallComps(config_); });
  while (!fs::exists(ComponentDir("Box") / "started")) std::this_thread::yield();
  task.Cancel();
  runner.join();
  // A cancel, not a failed Setup: no error is reported.
  EXPECT_EQ(result.load(), impl::kInstUserCancelled);
  EXPECT_EQ(CountEvents("ry_error"), errors_before);
  // A cancel still ends the component, reported as install_error=102 but without an ry_error.
  EXPECT_EQ(LastEvent("installer_component_install_end").at("error_message"), "install_error=102");
}

// Readers of the log find a component's lines by the function they name:
// the pass names its own, the step lines name InstallComponent.
TEST_F(ComponentSteps, LogLinesNameTheSerialPassAndItsStepChain) {
  MakeArchive("Pelrin", ProductFiles());
  StepsTask task;
  task.SetComponents({Comp("Pelrin", 1)});
  test_support::LogCapture log;
  ASSERT_EQ(task.InstallComps(config_), impl::kInstOk);
  const std::string text = log.StopAndRead();
  // The tag before each message is the function name the log uses: the pass for start and success,
  // InstallComponent for the extract and Setup steps.
  for (const char* line : {"][InstallComps]: start install Pelrin, 1.0\n",
                           "][InstallComponent]: extract file success\n",
                           "][InstallComponent]: execute setup success\n",
                           "][InstallComps]: install component success: Pelrin, 1.0\n",
                           "][InstallComps]: install success Pelrin\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(UnzipTool, ReaderReadyNeedsNoFile) {
  StepsTask task;
  EXPECT_TRUE(task.ReleaseUnzipTool());
  // ToHostPath gives an optional; the tool path must convert, yet nothing is written there.
  const auto path = platform::ToHostPath(task.unzip_tool_path());
  ASSERT_TRUE(path);
  EXPECT_FALSE(fs::exists(*path));
}

}  // namespace

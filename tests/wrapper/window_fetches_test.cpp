// The window's background fetches (group configuration, carousel images)
// against a test backend that holds their requests: the window's release
// cancels them without waiting, and a process that ends at once through
// the program's shut-down exits cleanly while they were still out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/multi_inst.h"
#include "boot/boot.h"
#include "global_config/global_config.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_backend/backend_api.h"
#include "test_backend/test_backend.h"
#include "window_fixture.h"
#include "wrapper/install_window/install_window.h"
#include "wrapper/window_fetches.h"

namespace {

using test_backend::Fault;

// Far beyond any limit: only a cancel ends a request held this long.
constexpr int kHeldMs = 600000;
constexpr char kImagePath[] = "/img/held.png";

class WindowFetchesTest : public testing::Test {
 protected:
  // The window's set-up; in the process that makes the window.
  static void PrepareWindow() {
    wrapper_test::UseInstallerSkin();
    // The real fetch, not the tests' instant default.
    wrapper::InstallUI::SetGroupCfgFetchForTesting({});
    g_global_config->source.channel_id = 719;
    g_global_config->source.app_id = std::string();
  }
  void TearDown() override {
    g_global_config->carousel.clear();
    unsetenv("PELRIN_CA_FILE");
    unsetenv("PELRIN_BACKEND_URL");
    wrapper_test::UseDefaultGroupCfgFetch();
  }

  // The backend whose recall answer and carousel image are held.
  void StartBackend() {
    ASSERT_TRUE(backend_.Start(state_.path() / "backend"));
    test_backend::AddRecallRoute(backend_, test_backend::DefaultRecallAnswer());
    backend_.SetFault(test_backend::kRecallPath, {Fault::Kind::kStall, kHeldMs});
    backend_.AddFile(kImagePath, "not reached");
    backend_.SetFault(kImagePath, {Fault::Kind::kStall, kHeldMs});
  }
  // Makes this process use the backend at `url` with the CA in `ca_file`,
  // with two carousel images from it.
  static void UseBackend(const std::string& url, const std::string& ca_file) {
    setenv("PELRIN_CA_FILE", ca_file.c_str(), 1);
    setenv("PELRIN_BACKEND_URL", url.c_str(), 1);
    g_global_config->carousel.clear();
    for (int i = 0; i < 2; ++i) g_global_config->carousel.push_back({false, url + kImagePath, WString()});
  }

  // Both fetches of `windows` windows wait in their held requests.
  bool BothHeld(std::size_t windows) const {
    return test_support::WaitFor([this, windows] {
      return backend_.RequestsTo(test_backend::kRecallPath).size() >= windows &&
             backend_.RequestsTo(kImagePath).size() >= windows;
    });
  }
  static bool NoneReady() {
    for (const CarouselImage& item : g_global_config->carousel) {
      if (item.ready) return false;
    }
    return true;
  }

  test_support::TempDir state_{"window-fetches"};
  test_backend::TestBackend backend_;
  wrapper_test::SavedConfig saved_config_;
};

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The release gives up both fetches: they end soon after (not when the held
// requests would end), the image never becomes ready, and the release itself
// does not wait for them.
TEST_F(WindowFetchesTest, ReleasingTheWindowEndsItsHeldFetches) {
  PrepareWindow();
  ASSERT_NO_FATAL_FAILURE(StartBackend());
  UseBackend(backend_.BaseUrl(), backend_.ca_file().string());
  auto window = std::make_shared<wrapper::InstallWindow>();
  ASSERT_TRUE(BothHeld(1));
  EXPECT_EQ(wrapper::WindowFetchesRunningForTesting(), 2);
  const auto released_at = std::chrono::steady_clock::now();
  window.reset();
  const long long release_ms = MsSince(released_at);
  ASSERT_TRUE(test_support::WaitFor([] { return wrapper::WindowFetchesRunningForTesting() == 0; }));
  const long long ended_ms = MsSince(released_at);
  std::printf("release took %lld ms; the held fetches ended %lld ms after it\n", release_ms, ended_ms);
  EXPECT_EQ(wrapper::InstallUI::GroupCfgThreadsRunningForTesting(), 0);
  EXPECT_TRUE(NoneReady());
  // The second image was never asked for.
  EXPECT_EQ(backend_.RequestsTo(kImagePath).size(), 1u);
}

// A process that ends at once while the window's fetches are held: the
// shut-down ends them before the exit destroys what they use, whether the
// window went before the shut-down or goes after it (as the entry does).
// A use of something the exit destroyed would be a sanitizer report and a
// failed exit. The children are forked before this process starts the
// backend or opens the registry, so that they carry none of its threads and
// connections (which a child drops, and the exit's leak check would take
// for lost).
TEST_F(WindowFetchesTest, AProcessEndingWhileFetchesAreHeldExitsCleanly) {
  // The threads and connections earlier tests of the process left would go
  // into the children.
  if (!test_support::RunsAlone()) return;
  const std::filesystem::path backend_file = state_.path() / "backend-url";
  struct Case {
    const char* name;
    bool window_first;
  };
  const Case cases[] = {{"window released before the shut-down", true},
                        {"window released after the shut-down", false}};
  std::vector<test_support::ChildProcess> children;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::filesystem::path start = state_.path() / ("start-" + std::to_string(i));
    const std::filesystem::path go = state_.path() / ("go-" + std::to_string(i));
    const bool window_first = cases[i].window_first;
    children.push_back(test_support::ChildProcess::Fork([=] {
      // The parent lets the children go one after the other.
      constexpr std::chrono::minutes kTurnWait{5};
      if (!test_support::WaitForFile(start, kTurnWait)) return 10;
      PrepareWindow();
      const std::string url = test_support::ReadFile(backend_file);
      UseBackend(url.substr(0, url.find('\n')), url.substr(url.find('\n') + 1));
      auto window = std::make_shared<wrapper::InstallWindow>();
      if (!test_support::WaitForFile(go)) return 11;
      if (window_first) window.reset();
      const auto shut_down_at = std::chrono::steady_clock::now();
      boot::Uninitialize();
      std::printf("%s: shut-down took %lld ms\n", window_first ? "window first" : "window after",
                  MsSince(shut_down_at));
      if (wrapper::WindowFetchesRunningForTesting() != 0) return 12;
      window.reset();
      if (!NoneReady()) return 13;
      // The program's own way out: static objects go now.
      std::exit(0);
    }));
    ASSERT_TRUE(children.back().started());
  }
  ASSERT_NO_FATAL_FAILURE(StartBackend());
  test_support::WriteFile(backend_file, backend_.BaseUrl() + "\n" + backend_.ca_file().string());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    test_support::WriteFile(state_.path() / ("start-" + std::to_string(i)), "");
    ASSERT_TRUE(BothHeld(i + 1)) << cases[i].name;
    test_support::WriteFile(state_.path() / ("go-" + std::to_string(i)), "");
    // Only a hang fails here: a sanitized child's exit (its leak check)
    // takes a good part of a minute on a loaded machine.
    constexpr std::chrono::minutes kChildEndWait{2};
    EXPECT_EQ(children[i].Wait(kChildEndWait), 0) << cases[i].name;
  }
}

}  // namespace

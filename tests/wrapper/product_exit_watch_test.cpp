// The product-exit watcher on its own: it posts to the window's handle once
// no "Pelrin.exe" runs, never before the product has gone, and nothing once
// it was stopped or the window is gone. The product is the test product
// running under the name Pelrin.exe.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>

#include "base/process_util.h"
#include "platform/window.h"
#include "support/child_process.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "wrapper/install_window/product_exit_watch.h"

namespace {

using namespace std::chrono_literals;

constexpr platform::UINT kMsgSeen = platform::WM_USER + 40;

class ProductExitWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    wrapper::SetProductExitTimesForTesting(50ms, 50ms);
    window_ = platform::TopLevelWindow::Create(u"product_exit_test", u"", platform::RECT{0, 0, 10, 10});
    ASSERT_TRUE(window_);
  }
  void TearDown() override { wrapper::SetProductExitTimesForTesting(0ms, 0ms); }

  // The test product started as a program named Pelrin.exe.
  test_support::ChildProcess StartProduct() {
    const auto program = dir_.path() / "Pelrin.exe";
    if (!std::filesystem::exists(program)) test_support::CopyProgram(PELRIN_TEST_PRODUCT, program);
    settings_.emplace_back("PELRIN_TEST_PRODUCT_RECORD", (dir_.path() / "record.jsonl").string());
    settings_.emplace_back("PELRIN_TEST_PRODUCT_IPC", "0");
    settings_.emplace_back("PELRIN_TEST_PRODUCT_LIFETIME_MS", "120000");
    test_support::ChildProcess product(program.string(), {program.string()});
    EXPECT_TRUE(test_support::WaitFor([] { return GetProcessIdByName(u"Pelrin.exe") != 0; }));
    return product;
  }

  // Whether the watch's message came within `timeout`.
  bool MessageCame(std::chrono::milliseconds timeout) {
    platform::MSG msg;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (window_->WaitMessage(&msg, 100) && msg.message == kMsgSeen) return true;
    }
    return false;
  }

  test_support::TempDir dir_;
  std::unique_ptr<platform::TopLevelWindow> window_;
  std::list<test_support::ScopedSetting> settings_;
};

}  // namespace

TEST_F(ProductExitWatchTest, WithoutAProductTheWindowIsToldAtTheFirstLook) {
  wrapper::ProductExitWatch watch;
  ASSERT_TRUE(watch.Start(window_->handle(), kMsgSeen));
  // Other tests of the machine may run a Pelrin.exe for a while: the watch
  // waits for those as for its own.
  EXPECT_TRUE(MessageCame(test_support::kDefaultWaitMs * 2));
  EXPECT_TRUE(test_support::WaitFor([&] { return !watch.IsRunning(); }));
}

TEST_F(ProductExitWatchTest, ARunningProductIsWaitedForUntilItExits) {
  auto product = StartProduct();
  wrapper::ProductExitWatch watch;
  ASSERT_TRUE(watch.Start(window_->handle(), kMsgSeen));
  // Several looks find it running: nothing is posted meanwhile.
  EXPECT_FALSE(MessageCame(500ms));
  EXPECT_TRUE(watch.IsRunning());
  // A second start while it watches adds no second watch (one message).
  EXPECT_TRUE(watch.Start(window_->handle(), kMsgSeen));
  product.Signal(SIGTERM);
  EXPECT_GE(product.Wait(), 0);
  EXPECT_TRUE(MessageCame(test_support::kDefaultWaitMs * 2));
  EXPECT_TRUE(test_support::WaitFor([&] { return !watch.IsRunning(); }));
  EXPECT_FALSE(MessageCame(300ms));
}

TEST_F(ProductExitWatchTest, AWindowThatClosedFirstIsNotPostedTo) {
  auto product = StartProduct();
  const platform::HWND gone = window_->handle();
  base::CancellationSource never;
  std::atomic<int> result{-1};
  std::thread body([&] { result = wrapper::WatchProductExit(never.Token(), gone, kMsgSeen) ? 1 : 0; });
  window_.reset();
  product.Signal(SIGTERM);
  EXPECT_GE(product.Wait(), 0);
  body.join();
  // The product went, the window had gone before: nothing was delivered.
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(platform::IsWindow(gone));
}

TEST_F(ProductExitWatchTest, StoppingEndsTheWatchAtOnceWithoutAMessage) {
  auto product = StartProduct();
  wrapper::SetProductExitTimesForTesting(10min, 10min);
  auto watch = std::make_unique<wrapper::ProductExitWatch>();
  ASSERT_TRUE(watch->Start(window_->handle(), kMsgSeen));
  const auto before = std::chrono::steady_clock::now();
  watch.reset();  // the owner goes: the watch stops and its thread is joined
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  product.Signal(SIGTERM);
  EXPECT_FALSE(MessageCame(300ms));
}

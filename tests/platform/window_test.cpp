#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <string>

#include "platform/window.h"
#include "support/child_process.h"

namespace {
using namespace platform;
using test_support::ChildProcess;

constexpr DWORD kWaitMs = 30000;

TEST(Window, AnotherProcessFindsPostsToAndReadsTheRectOfAWindow) {
  auto window = TopLevelWindow::Create(u"pelrin_install", u"Pelrin", RECT{10, 20, 810, 520});
  ASSERT_NE(window, nullptr);
  const std::uint64_t number = HandleToNumber(window->handle());
  ASSERT_NE(number, 0u);
  window->SetRect(RECT{-30, 40, 770, 540});

  // The peer is given the handle as a number, as a command line gives it.
  ChildProcess peer = ChildProcess::Fork([number] {
    HWND target = NumberToHandle(number);
    if (FindWindowW(u"PELRIN_INSTALL", nullptr) != target) return 1;
    if (FindWindowW(u"pelrin_install", u"pelrin") != target) return 2;
    if (FindWindowW(u"pelrin_install", u"other") != nullptr) return 3;
    if (FindWindowW(u"pelrin_instal", nullptr) != nullptr) return 4;
    RECT r;
    if (!GetWindowRect(target, &r) || r.left != -30 || r.top != 40 || r.right != 770 || r.bottom != 540) return 5;
    if (!PostMessageW(target, WM_USER + 20, 7, -9)) return 6;
    if (!PostMessageW(target, WM_USER + 21, 0, 0)) return 7;
    return 0;
  });
  EXPECT_EQ(peer.Wait(), 0);

  MSG msg;
  ASSERT_TRUE(window->WaitMessage(&msg, kWaitMs));
  EXPECT_EQ(msg.hwnd, window->handle());
  EXPECT_EQ(msg.message, WM_USER + 20);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, -9);
  ASSERT_TRUE(window->WaitMessage(&msg, kWaitMs));
  EXPECT_EQ(msg.message, WM_USER + 21);
  EXPECT_FALSE(window->WaitMessage(&msg, 0));
}

TEST(Window, DestroyedOrDeadWindowsAreNoLongerAddressed) {
  auto window = TopLevelWindow::Create(u"pelrin_install", u"", RECT{});
  ASSERT_NE(window, nullptr);
  const HWND gone = window->handle();
  window.reset();
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_FALSE(PostMessageW(gone, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  RECT r;
  EXPECT_FALSE(GetWindowRect(gone, &r));
  EXPECT_EQ(FindWindowW(u"pelrin_install", nullptr), nullptr);
  EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 0, 0));

  // A peer that made a window and was killed leaves nothing addressable.
  ChildProcess peer = ChildProcess::Fork([] {
    auto w = TopLevelWindow::Create(u"peer_class", u"", RECT{});
    if (!w) return 1;
    pause();
    return 0;
  });
  HWND peer_window = nullptr;
  ASSERT_TRUE(test_support::WaitFor([&] { return (peer_window = FindWindowW(u"peer_class", nullptr)) != nullptr; }));
  EXPECT_TRUE(PostMessageW(peer_window, WM_USER, 0, 0));
  peer.Kill();
  EXPECT_FALSE(IsWindow(peer_window));
  EXPECT_FALSE(PostMessageW(peer_window, WM_USER, 0, 0));
  EXPECT_EQ(FindWindowW(u"peer_class", nullptr), nullptr);
}

TEST(Window, FullQueueRefusesPostsAndTheNewestWindowOfAClassIsFound) {
  auto first = TopLevelWindow::Create(u"pelrin_install", u"", RECT{});
  auto second = TopLevelWindow::Create(u"pelrin_install", u"", RECT{});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->handle(), second->handle());
  EXPECT_EQ(FindWindowW(u"pelrin_install", nullptr), second->handle());
  for (std::uint32_t i = 0; i < kWindowQueueLength; ++i) ASSERT_TRUE(PostMessageW(first->handle(), WM_USER, i, 0));
  EXPECT_FALSE(PostMessageW(first->handle(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  MSG msg;
  ASSERT_TRUE(first->WaitMessage(&msg, kWaitMs));
  EXPECT_EQ(msg.wParam, 0u);  // first in, first out
  EXPECT_TRUE(PostMessageW(first->handle(), WM_USER, 0, 0));
  second.reset();
  EXPECT_EQ(FindWindowW(u"pelrin_install", nullptr), first->handle());
}

}  // namespace

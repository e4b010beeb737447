#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_mapping.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "platform/window_table.h"
#include "support/child_process.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"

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

// The windows of a process are those of the environment root its setting
// names at the call: once the setting names another root, the windows of
// the first are no longer found, those of the new one are, and a window
// made under the first stays reachable there.
TEST(Window, EachEnvironmentRootHasItsOwnWindows) {
  const test_support::TempDir other("window-root");
  auto first = TopLevelWindow::Create(u"pelrin_install", u"first", RECT{});
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(FindWindowW(u"pelrin_install", nullptr), first->handle());
  std::unique_ptr<TopLevelWindow> second;
  {
    const test_support::ScopedSetting root("PELRIN_WINROOT", (other.path() / "winroot").string());
    EXPECT_EQ(FindWindowW(u"pelrin_install", nullptr), nullptr);
    EXPECT_FALSE(IsWindow(first->handle()));
    second = TopLevelWindow::Create(u"pelrin_install", u"second", RECT{});
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(FindWindowW(u"pelrin_install", nullptr), second->handle());
    EXPECT_EQ(FindWindowW(u"pelrin_install", u"first"), nullptr);
  }
  EXPECT_EQ(FindWindowW(u"pelrin_install", nullptr), first->handle());
  EXPECT_EQ(FindWindowW(u"pelrin_install", u"second"), nullptr);
  ASSERT_TRUE(PostMessageW(first->handle(), WM_USER + 1, 0, 0));
  MSG msg;
  ASSERT_TRUE(first->WaitMessage(&msg, kWaitMs));
  EXPECT_EQ(msg.message, WM_USER + 1);
  // Ended under another root's setting, the second window still leaves its
  // own table.
  const HWND gone = second->handle();
  second.reset();
  const test_support::ScopedSetting root("PELRIN_WINROOT", (other.path() / "winroot").string());
  EXPECT_FALSE(IsWindow(gone));
}

// What another process of the user sees of the window table: the mapping,
// read-write, as every window's process maps it.
window_table::Table* MapTableAsAnotherProcess() {
  KernelHandle mapping = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, sizeof(window_table::Table),
                                            window_table::kTableName);
  if (mapping == nullptr) return nullptr;
  return static_cast<window_table::Table*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
}

window_table::Slot* SlotOf(window_table::Table* table, HWND window) {
  for (auto& slot : table->slots) {
    if (slot.in_use != 0 && slot.id == HandleToNumber(window)) return &slot;
  }
  return nullptr;
}

struct BadCursor {
  std::uint32_t head;
  std::uint32_t count;
};

// A queue cursor that another process wrote outside the queue is reset:
// the window neither reads outside its slot nor refuses posts for good, and
// the next message arrives. Each case runs in a child of its own, so that a
// crash shows as its status.
TEST(Window, QueueCursorOutsideTheQueueIsResetAndTheNextMessageArrives) {
  for (const BadCursor bad : {BadCursor{0x7FFFFFF0, 0}, BadCursor{0, 0xFFFFFFFF}, BadCursor{300, 5},
                              BadCursor{kWindowQueueLength, 0}}) {
    ChildProcess victim = ChildProcess::Fork([bad] {
      auto window = TopLevelWindow::Create(u"cursor_victim", u"", RECT{});
      window_table::Table* table = MapTableAsAnotherProcess();
      if (!window || table == nullptr) return 1;
      window_table::Slot* slot = SlotOf(table, window->handle());
      if (slot == nullptr) return 2;
      slot->head = bad.head;
      slot->count = bad.count;
      // Posted by another process: only those pass through the table.
      const HWND target = window->handle();
      ChildProcess poster = ChildProcess::Fork([target] { return PostMessageW(target, WM_USER + 5, 11, 12) ? 0 : 1; });
      if (poster.Wait() != 0) return 3;
      MSG msg;
      if (!window->WaitMessage(&msg, kWaitMs)) return 4;
      if (msg.message != WM_USER + 5 || msg.wParam != 11 || msg.lParam != 12) return 5;
      if (slot->head >= kWindowQueueLength || slot->count != 0) return 6;
      return 0;
    });
    EXPECT_EQ(victim.Wait(), 0) << "head " << bad.head << " count " << bad.count;
  }
}

// Takes the table's lock in another process and keeps it until killed;
// returns once the lock is taken.
ChildProcess HoldTableLockInAnotherProcess() {
  ChildProcess holder = ChildProcess::Fork([] {
    // Ends with its parent, even one killed before it could end this one.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 2;
    KernelHandle lock = CreateMutexW(nullptr, false, window_table::kTableLockName);
    if (lock == nullptr || WaitForSingleObject(lock, INFINITE) != WAIT_OBJECT_0) return 1;
    pause();
    return 0;
  });
  EXPECT_TRUE(test_support::WaitFor([] {
    KernelHandle lock = CreateMutexW(nullptr, false, window_table::kTableLockName);
    const DWORD r = WaitForSingleObject(lock, 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(lock);
    CloseHandle(lock);
    return r == WAIT_TIMEOUT;
  }));
  return holder;
}

// Another process that keeps the table's lock makes window calls fail in a
// bounded time instead of hanging; once that process dies, its abandoned
// lock is taken over and windows work again.
TEST(Window, LockKeptByAnotherProcessBoundsTheWaitAndIsRecoveredWhenItDies) {
  SetWindowTableLockWaitForTesting(200);
  ChildProcess holder = HoldTableLockInAnotherProcess();
  // The attempt runs in a child of its own, so that a wait without bound
  // shows as a child that does not end.
  const auto attempt = [] {
    return ChildProcess::Fork([] {
      SetWindowTableLockWaitForTesting(200);
      auto window = TopLevelWindow::Create(u"lock_victim", u"", RECT{});
      if (window != nullptr) return 1;
      if (GetLastError() != ERROR_TIMEOUT) return 2;
      if (PostMessageW(NumberToHandle(0x10002), WM_USER, 0, 0) || GetLastError() != ERROR_TIMEOUT) return 3;
      return 0;
    });
  };
  ChildProcess blocked = attempt();
  EXPECT_EQ(blocked.Wait(), 0);

  holder.Kill();
  auto window = TopLevelWindow::Create(u"lock_victim", u"", RECT{});
  ASSERT_NE(window, nullptr) << GetLastError();
  EXPECT_TRUE(PostMessageW(window->handle(), WM_USER, 1, 2));
  MSG msg;
  EXPECT_TRUE(window->WaitMessage(&msg, kWaitMs));
  SetWindowTableLockWaitForTesting(0);
}

enum class TableLockAttack { kHeldForever, kWrittenOver };

// A window thread waiting without limit ends on the WM_QUIT its own process
// posts, while another process keeps the table's lock or has written junk
// over it: ending our own windows does not depend on the shared table.
// Each case runs in a child of its own, so that a thread that never wakes
// shows as a child that does not end.
TEST(Window, OwnPostsReachTheWindowThreadWhateverAnotherProcessDoesToTheTableLock) {
  SetWindowTableLockWaitForTesting(200);
  for (const TableLockAttack attack : {TableLockAttack::kHeldForever, TableLockAttack::kWrittenOver}) {
    ChildProcess victim = ChildProcess::Fork([attack] {
      SetWindowTableLockWaitForTesting(200);
      auto window = TopLevelWindow::Create(u"lock_victim", u"", RECT{});
      if (!window) return 1;
      std::vector<UINT> seen;
      std::thread serving([&] {
        for (MSG msg; window->WaitMessage(&msg, INFINITE) && msg.message != WM_QUIT;) seen.push_back(msg.message);
      });
      std::optional<ChildProcess> holder;
      std::shared_ptr<NamedObject> lock_object;
      std::vector<unsigned char> saved;
      if (attack == TableLockAttack::kHeldForever) {
        holder.emplace(HoldTableLockInAnotherProcess());
      } else {
        DWORD error = 0;
        lock_object = NamedObject::OpenExisting(ObjectKind::kMutex, window_table::kTableLockName, &error);
        if (!lock_object) return 2;
        auto* bytes = static_cast<unsigned char*>(lock_object->memory());
        saved.assign(bytes, bytes + lock_object->size());
        std::memset(bytes, 0xA5, lock_object->size());
      }
      const bool posted = PostMessageW(window->handle(), WM_USER + 1, 0, 0) &&
                          PostMessageW(window->handle(), WM_QUIT, 0, 0);
      serving.join();
      // The lock is put back, so that the tests after this one find it.
      if (lock_object) std::memcpy(lock_object->memory(), saved.data(), saved.size());
      if (!posted) return 3;
      return seen == std::vector<UINT>{WM_USER + 1} ? 0 : 4;
    });
    EXPECT_EQ(victim.Wait(), 0) << (attack == TableLockAttack::kHeldForever ? "held" : "written over");
  }
  SetWindowTableLockWaitForTesting(0);
}

// Every wait on the table is bounded: a message of another process that
// sits in the table while the lock is held elsewhere makes a limited wait
// end without it, and an unlimited wait get it once the lock comes back.
TEST(Window, WaitForAMessageInTheTableEndsWhileTheLockIsHeldAndGetsItLater) {
  SetWindowTableLockWaitForTesting(200);
  auto window = TopLevelWindow::Create(u"lock_victim", u"", RECT{});
  ASSERT_NE(window, nullptr);
  const HWND target = window->handle();
  ChildProcess poster = ChildProcess::Fork([target] { return PostMessageW(target, WM_USER + 7, 3, 4) ? 0 : 1; });
  ASSERT_EQ(poster.Wait(), 0);
  {
    ChildProcess holder = HoldTableLockInAnotherProcess();
    MSG msg;
    EXPECT_FALSE(window->WaitMessage(&msg, 0));
    EXPECT_FALSE(window->WaitMessage(&msg, 100));
    holder.Kill();
  }
  MSG msg;
  ASSERT_TRUE(window->WaitMessage(&msg, INFINITE));
  EXPECT_EQ(msg.message, WM_USER + 7);
  EXPECT_EQ(msg.wParam, 3u);
  SetWindowTableLockWaitForTesting(0);
}

}  // namespace

// The alternate signal stacks of the program's threads: a thread started
// through WithSignalStack has one big enough for the crash handler while its
// body runs, and afterwards the thread has back what it had before (a
// sanitizer runtime's own stack, or none).
#include "platform/signal_stack.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>

#include <future>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

stack_t CurrentStack() {
  stack_t current{};
  EXPECT_EQ(sigaltstack(nullptr, &current), 0);
  return current;
}

bool Usable(const stack_t& s) { return (s.ss_flags & SS_DISABLE) == 0 && s.ss_size >= platform::kSignalStackBytes; }

// Runs `check` on a fresh thread whose alternate stack is first set to one of
// `bytes` (0: none), and hands it the stack the thread had then.
void OnThreadWithStack(std::size_t bytes, const std::function<void(const stack_t& before)>& check) {
  std::thread([&] {
    std::vector<char> own(bytes == 0 ? 1 : bytes);
    stack_t set{};
    if (bytes == 0) {
      set.ss_flags = SS_DISABLE;
    } else {
      set.ss_sp = own.data();
      set.ss_size = bytes;
    }
    ASSERT_EQ(sigaltstack(&set, nullptr), 0);
    check(CurrentStack());
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }).join();
}

TEST(ThreadSignalStack, GivesAUsableStackForItsLifeAndThenRestoresTheThreadsOwn) {
  struct Case {
    const char* what;
    std::size_t before_bytes;
    bool kept;  // the thread's own stack serves
  };
  for (const Case& c : {Case{"none", 0, false}, Case{"a small one", 16 * 1024, false},
                        Case{"a big one", 2 * platform::kSignalStackBytes, true}}) {
    SCOPED_TRACE(c.what);
    OnThreadWithStack(c.before_bytes, [&](const stack_t& before) {
      {
        const platform::ThreadSignalStack stack;
        const stack_t during = CurrentStack();
        EXPECT_TRUE(Usable(during));
        EXPECT_TRUE(platform::ThreadSignalStack::ThreadHasOne());
        EXPECT_EQ(during.ss_sp == before.ss_sp, c.kept);
      }
      const stack_t after = CurrentStack();
      EXPECT_EQ(after.ss_sp, before.ss_sp);
      EXPECT_EQ(after.ss_flags & SS_DISABLE, before.ss_flags & SS_DISABLE);
      EXPECT_EQ(after.ss_size, before.ss_size);
    });
  }
}

// Every way the program starts a thread: std::thread, std::jthread (the
// body gets its stop token) and std::async.
TEST(ThreadSignalStack, WithSignalStackServesEveryKindOfThread) {
  bool in_thread = false;
  std::thread([&] { platform::WithSignalStack([&] { in_thread = Usable(CurrentStack()); })(); }).join();
  EXPECT_TRUE(in_thread);
  std::thread(platform::WithSignalStack([&] { in_thread = Usable(CurrentStack()); })).join();
  EXPECT_TRUE(in_thread);

  bool in_jthread = false;
  bool had_token = false;
  std::jthread(platform::WithSignalStack([&](std::stop_token stop) {
    had_token = stop.stop_possible();
    in_jthread = Usable(CurrentStack());
  })).join();
  EXPECT_TRUE(in_jthread);
  EXPECT_TRUE(had_token);

  auto answer = std::async(std::launch::async, platform::WithSignalStack([] { return Usable(CurrentStack()) ? 7 : 0; }));
  EXPECT_EQ(answer.get(), 7);
}

}  // namespace

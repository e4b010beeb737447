/*
 * Tests cancellation tokens and the task runner: tokens taken from a source see its Cancel and
 * wake their waiters, and a runner with a thread limit runs posted tasks, passing each the
 * runner's token. Shutdown stops the running task through that token, drops queued tasks and
 * refuses later posts; Join waits for every task, while destroying a runner does not.
 * PostWithFuture carries a task's value or exception into a future, and a forked child checks that
 * a task posted to terminate on a throw ends the process before the stack unwinds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "base/task_runner.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using base::CancellationSource;
using base::CancellationToken;
using base::TaskRunner;

// Long enough never to end on its own in a test run.
constexpr auto kForever = 1h;
// What a test waits for a condition that must come true.
constexpr auto kPatience = 60s;

// A default token is never cancelled and its WaitFor returns false once the time runs out; WaitFor
// returns true only when the wait ended by cancellation.
TEST(Cancellation, WaitsEndOnCancelOrDeadline) {
  EXPECT_FALSE(CancellationToken().IsCancelled());
  EXPECT_FALSE(CancellationToken().WaitFor(1ms));

  CancellationSource source;
  const CancellationToken token = source.Token();
  EXPECT_FALSE(token.WaitFor(1ms));
  std::atomic<bool> woke_cancelled{false};
  // The waiter would block for an hour, so the join returns in time only if Cancel wakes it.
  std::thread waiter([&] { woke_cancelled = token.WaitFor(kForever); });
  source.Cancel();
  waiter.join();
  EXPECT_TRUE(woke_cancelled.load());
  EXPECT_TRUE(token.IsCancelled());
  EXPECT_TRUE(source.IsCancelled());
  // Once cancelled, waits return at once, copies included.
  const CancellationToken copy = token;
  // A copy shares the cancelled state, so a wait with an hour's deadline returns true at once.
  EXPECT_TRUE(copy.WaitUntil(std::chrono::steady_clock::now() + kForever));
}

// With one thread, tasks run one after another in posting order. Task 5 throws a standard
// exception and task 6 throws an int; both are swallowed and the runner goes on, so the expected
// order is 0 to 19 without 5 and 6.
TEST(TaskRunner, OneThreadRunsTasksInPostingOrderAndSurvivesThrows) {
  TaskRunner runner(1);
  std::mutex lock;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    // Post returns true when the task is accepted; the text is only a label.
    ASSERT_TRUE(runner.Post("task " + std::to_string(i), [&, i](const CancellationToken&) {
      if (i == 5) throw std::runtime_error("task five fails");
      if (i == 6) throw 6;
      std::lock_guard guard(lock);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(runner.WaitIdle(kPatience));
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) {
    if (i != 5 && i != 6) expected.push_back(i);
  }
  EXPECT_EQ(order, expected);
}

// Each task waits at the latch until all eight have arrived, so the tasks finish only if the
// runner gives every one its own thread at once; under any lower cap WaitIdle would run out its
// time and fail.
TEST(TaskRunner, UnlimitedRunnerNeverMakesATaskWaitForAnother) {
  TaskRunner runner(TaskRunner::kUnlimited);
  constexpr int kTasks = 8;
  std::latch all_started(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runner.Post("meeting", [&](const CancellationToken&) {
      all_started.arrive_and_wait();  // only returns when every task runs at once
      ++done;
    }));
  }
  ASSERT_TRUE(runner.WaitIdle(kPatience));
  EXPECT_EQ(done.load(), kTasks);
}

// The long task blocks on its token for an hour while the queued task waits behind it on the one
// thread; WaitIdle with zero time reports busy.
TEST(TaskRunner, CancelStopsTheRunningTaskAndDropsTheQueue) {
  TaskRunner runner(1);
  std::latch started(1);
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(runner.Post("long", [&](const CancellationToken& token) {
    started.count_down();
    saw_cancel = token.WaitFor(kForever);
  }));
  ASSERT_TRUE(runner.Post("queued", [&](const CancellationToken&) { queued_ran = true; }));
  started.wait();
  EXPECT_FALSE(runner.WaitIdle(0ms));
  // Shutdown cancels the token, which wakes the long task, discards the queued task unrun and must
  // return within the patience time.
  EXPECT_TRUE(runner.Shutdown(kPatience));
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_TRUE(runner.Token().IsCancelled());
  // After shutdown the runner refuses any new task.
  EXPECT_FALSE(runner.Post("late", [](const CancellationToken&) {}));
}

// The held task blocks the single thread, so nothing has finished before release. The second task
// calls Join from inside the runner and must get resource_deadlock_would_occur instead of waiting
// on itself; the outside joiner returns only after both tasks end.
TEST(TaskRunner, JoinWaitsForEveryTaskAndRefusesToJoinItself) {
  TaskRunner runner(1);
  std::latch release(1);
  std::atomic<int> done{0};
  std::atomic<bool> self_join_refused{false};
  ASSERT_TRUE(runner.Post("held", [&](const CancellationToken&) {
    release.wait();
    ++done;
  }));
  ASSERT_TRUE(runner.Post("joins itself", [&](const CancellationToken&) {
    try {
      runner.Join();
    } catch (const std::system_error& e) {
      self_join_refused = e.code() == std::errc::resource_deadlock_would_occur;
    }
    ++done;
  }));
  std::thread joiner([&] { runner.Join(); });
  EXPECT_EQ(done.load(), 0);
  release.count_down();
  joiner.join();
  // Join returned, so both tasks had ended.
  EXPECT_EQ(done.load(), 2);
  EXPECT_TRUE(self_join_refused.load());
  // Join on a runner with no tasks left returns at once.
  runner.Join();  // an idle runner returns at once
}

// The runner leaves scope while its task is blocked on release, which is counted down only
// afterwards, so the test would hang if the destructor waited. The task then finds its token
// cancelled, showing that destruction cancelled it; the loop polls every millisecond for up to a
// minute.
TEST(TaskRunner, DestroyingARunnerNeverWaitsForItsTasks) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  {
    TaskRunner runner(1);
    ASSERT_TRUE(runner.Post("outlives its runner", [&](const CancellationToken& token) {
      started.count_down();
      release.wait();
      finished = token.IsCancelled();
    }));
    started.wait();
  }
  release.count_down();
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       !finished && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished.load());
}

// Seen by the terminate handler of the forked child below.
std::atomic<bool> g_unwound{false};

// Its destructor runs only if the stack is unwound past ThrowWhileHolding.
struct MarksUnwinding {
  ~MarksUnwinding() { g_unwound = true; }
};

// Throws while a MarksUnwinding is alive, so any unwinding before terminate sets g_unwound.
[[noreturn]] __attribute__((noinline)) void ThrowWhileHolding() {
  const MarksUnwinding held;
  throw std::runtime_error("escapes the task");
}

// A throw the runner does not catch must end the process where it was
// thrown, as on a thread of its own: the crash filter reports that stack.
TEST(TaskRunner, ATaskPostedTerminatingOnThrowEndsTheProcessWithoutUnwinding) {
  // Exit codes tell the cases apart: 20 terminated without unwinding, 21 terminated after
  // unwinding, 2 the post was refused, 3 the process outlived the throw.
  test_support::ChildProcess child = test_support::ChildProcess::Fork([] {
    // _Exit ends the child at once, running no destructors or exit handlers that could change the
    // code.
    std::set_terminate([] { std::_Exit(g_unwound ? 21 : 20); });
    TaskRunner runner(1);
    if (!runner.PostTerminatingOnThrow("throws", [](const CancellationToken&) { ThrowWhileHolding(); })) return 2;
    runner.Join();
    return 3;  // the process outlived the throw
  });
  EXPECT_EQ(child.Wait(), 20);
}

// get returns the task's value or rethrows its exception; after Cancel, PostWithFuture itself
// throws system_error instead of handing back a future.
TEST(TaskRunner, PostWithFutureHoldsTheValueOrTheException) {
  TaskRunner runner(1);
  std::future<int> value = base::PostWithFuture(runner, "answers", [] { return 42; });
  EXPECT_EQ(value.get(), 42);
  std::future<int> thrown =
      base::PostWithFuture(runner, "throws", []() -> int { throw std::runtime_error("no answer"); });
  EXPECT_THROW((void)thrown.get(), std::runtime_error);
  runner.Cancel();
  EXPECT_THROW((void)base::PostWithFuture(runner, "refused", [] { return 1; }), std::system_error);
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.h"

namespace {

using base::CancellationCallback;
using base::CancellationSource;
using base::CancellationToken;

struct CallbackCase {
  std::string name;
  bool default_token;           // a token nothing can cancel
  bool cancel_before_register;  // the registration comes after the cancel
  bool deregister_before_cancel;
  int cancels;
  int expected_runs;
  bool runs_in_constructor;
};

// CTest names the cases by what this prints.
void PrintTo(const CallbackCase& c, std::ostream* out) { *out << c.name; }

class CancellationCallbackCases : public testing::TestWithParam<CallbackCase> {};

TEST_P(CancellationCallbackCases, RunsOnceWhenCancelledWhileRegistered) {
  const CallbackCase& c = GetParam();
  CancellationSource source;
  const CancellationToken token = c.default_token ? CancellationToken() : source.Token();
  int runs = 0;
  bool saw_cancelled = true;
  const auto callback = [&] {
    ++runs;
    saw_cancelled = saw_cancelled && token.IsCancelled();
  };
  if (c.cancel_before_register) source.Cancel();
  std::optional<CancellationCallback> registration;
  registration.emplace(token, callback);
  EXPECT_EQ(runs, c.runs_in_constructor ? 1 : 0);
  if (c.deregister_before_cancel) registration.reset();
  for (int i = 0; i < c.cancels; ++i) source.Cancel();
  registration.reset();
  source.Cancel();
  EXPECT_EQ(runs, c.expected_runs);
  EXPECT_TRUE(saw_cancelled) << "a callback must see its token cancelled";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancellationCallbackCases,
    testing::Values(CallbackCase{"CancelWhileRegistered", false, false, false, 1, 1, false},
                    CallbackCase{"CancelledTwice", false, false, false, 2, 1, false},
                    CallbackCase{"RegisteredAfterCancel", false, true, false, 1, 1, true},
                    CallbackCase{"DeregisteredBeforeCancel", false, false, true, 1, 0, false},
                    CallbackCase{"NeverCancelled", false, false, false, 0, 0, false},
                    CallbackCase{"DefaultToken", true, false, false, 1, 0, false}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

TEST(CancellationCallback, RunsOnTheCancellingThread) {
  CancellationSource source;
  std::thread::id ran_on;
  CancellationCallback registration(source.Token(), [&] { ran_on = std::this_thread::get_id(); });
  std::thread canceller([&] { source.Cancel(); });
  const std::thread::id canceller_id = canceller.get_id();
  canceller.join();
  EXPECT_EQ(ran_on, canceller_id);
}

TEST(CancellationCallback, ACallbackMayDeregisterItselfAndOthers) {
  CancellationSource source;
  std::unique_ptr<CancellationCallback> self;
  std::unique_ptr<CancellationCallback> other;
  bool other_ran = false;
  self = std::make_unique<CancellationCallback>(source.Token(), [&] {
    self.reset();  // must not wait for itself
    other.reset();
  });
  other = std::make_unique<CancellationCallback>(source.Token(), [&] { other_ran = true; });
  source.Cancel();
  EXPECT_EQ(self, nullptr);
  EXPECT_FALSE(other_ran) << "a registration removed before its turn must not run";
}

// Cancels `source` on one thread, whose callback ends only after `act`
// began on another; true when the callback had ended by the time `act`
// returned.
bool CallbackEndedWhenReturned(CancellationSource& source, std::unique_ptr<CancellationCallback>& registration,
                               const std::function<void()>& act) {
  std::latch started(1);
  std::atomic<bool> acting{false};
  std::atomic<bool> finished{false};
  registration = std::make_unique<CancellationCallback>(source.Token(), [&] {
    started.count_down();
    while (!acting.load()) std::this_thread::yield();
    // Give an `act` that does not wait every chance to return first.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&] { source.Cancel(); });
  started.wait();
  bool finished_when_returned = false;
  std::thread actor([&] {
    acting = true;
    act();
    finished_when_returned = finished.load();
  });
  actor.join();
  canceller.join();
  return finished_when_returned;
}

// The destructor of a registration whose callback already runs on the
// cancelling thread returns only after the callback ended.
TEST(CancellationCallback, DeregistrationWaitsForTheRunningCallback) {
  CancellationSource source;
  std::unique_ptr<CancellationCallback> registration;
  EXPECT_TRUE(CallbackEndedWhenReturned(source, registration, [&] { registration.reset(); }));
}

// A Cancel that finds the source cancelled returns only once the first
// Cancel's callbacks have run: both callers may rely on what they stop.
TEST(CancellationCallback, ASecondCancelWaitsForTheCallbacks) {
  CancellationSource source;
  std::unique_ptr<CancellationCallback> registration;
  EXPECT_TRUE(CallbackEndedWhenReturned(source, registration, [&] { source.Cancel(); }));
}

TEST(CancellationCallback, ACallbackMayCancelAgain) {
  CancellationSource source;
  int runs = 0;
  CancellationCallback registration(source.Token(), [&] {
    ++runs;
    source.Cancel();  // must not wait for itself
  });
  source.Cancel();
  EXPECT_EQ(runs, 1);
}

// Cancel and deregistration from two threads at once, many times: the
// callback either never runs or has ended by the time the destructor returns.
TEST(CancellationCallback, NeverRunsAfterDeregistrationReturns) {
  constexpr int kRounds = 500;
  int runs = 0;
  for (int round = 0; round < kRounds; ++round) {
    CancellationSource source;
    std::atomic<bool> deregistered{false};
    std::atomic<bool> ran_after_deregistration{false};
    std::atomic<int> ran{0};
    auto registration = std::make_unique<CancellationCallback>(source.Token(), [&] {
      ran.fetch_add(1);
      if (deregistered.load()) ran_after_deregistration = true;
    });
    std::latch go(2);
    std::thread canceller([&] {
      go.arrive_and_wait();
      source.Cancel();
    });
    go.arrive_and_wait();
    registration.reset();
    deregistered = true;
    canceller.join();
    ASSERT_FALSE(ran_after_deregistration.load()) << "round " << round;
    ASSERT_LE(ran.load(), 1) << "round " << round;
    runs += ran.load();
  }
  SUCCEED() << runs << " of " << kRounds << " rounds ran the callback";
}

TEST(CancellationCallback, EveryRegistrationRunsOnCancel) {
  CancellationSource source;
  std::atomic<int> runs{0};
  std::vector<std::unique_ptr<CancellationCallback>> registrations;
  for (int i = 0; i < 5; ++i) {
    registrations.push_back(std::make_unique<CancellationCallback>(source.Token(), [&] { runs.fetch_add(1); }));
  }
  const CancellationToken copy = source.Token();
  CancellationCallback through_copy(copy, [&] { runs.fetch_add(1); });
  source.Cancel();
  EXPECT_EQ(runs.load(), 6);
}

}  // namespace

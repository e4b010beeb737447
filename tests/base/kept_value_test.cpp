/*
 * Checks KeptValue, which runs the callable handed to Get once and returns the kept result on
 * later calls. It also checks KeptValueGroup, which lets a test forget several kept values at
 * once. The tests cover concurrent first readers, forgetting, a computation that throws, and which
 * values belong to a group.
 */
#include "base/kept_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Function-local static ones must stay usable while the process exits.
static_assert(std::is_trivially_destructible_v<base::KeptValue<bool>>);
static_assert(std::is_trivially_destructible_v<base::KeptValueGroup>);

TEST(KeptValue, ConcurrentFirstReadersShareOneComputation) {
  constexpr int kReaders = 16;
  base::KeptValue<int> kept;
  std::atomic<int> computations{0};
  std::atomic<bool> go{false};
  std::vector<int> seen(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Every reader spins on go, so their first Get calls overlap. If more than one computation
      // ran, computations would exceed 1 and some reader would see 42 or more.
      seen[i] = kept.Get([&] {
        // Widen the window in which the others arrive during the computation.
        std::this_thread::yield();
        return 40 + ++computations;
      });
    });
  }
  go = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(computations.load(), 1);
  for (int value : seen) EXPECT_EQ(value, 41);
}

TEST(KeptValue, ForgottenValueIsHandedBackThenComputedAgainAndKept) {
  base::KeptValue<int> kept;
  int computations = 0;
  const auto compute = [&] { return ++computations; };
  // Forgetting hands back the value that was kept, or nullopt when none was.
  EXPECT_EQ(kept.ForgetForTesting(), std::nullopt);
  EXPECT_EQ(kept.Get(compute), 1);
  EXPECT_EQ(kept.Get(compute), 1);
  EXPECT_EQ(kept.ForgetForTesting(), 1);
  EXPECT_EQ(kept.Get(compute), 2);
  EXPECT_EQ(kept.Get(compute), 2);
}

TEST(KeptValue, AThrowingComputationKeepsNothing) {
  base::KeptValue<int> kept;
  EXPECT_THROW((void)kept.Get([]() -> int { throw std::runtime_error("probe failed"); }), std::runtime_error);
  // After the throw, this Get runs its own callable, which shows that nothing was kept.
  EXPECT_EQ(kept.Get([] { return 7; }), 7);
}

TEST(KeptValue, AGroupForgetsItsValuesOnly) {
  base::KeptValueGroup group;
  base::KeptValue<int> first(&group);
  base::KeptValue<int> second(&group);
  base::KeptValue<int> outside;
  int computations = 0;
  const auto compute = [&] { return ++computations; };
  EXPECT_EQ(first.Get(compute), 1);
  EXPECT_EQ(second.Get(compute), 2);
  EXPECT_EQ(outside.Get(compute), 3);
  group.ForgetAllForTesting();
  EXPECT_EQ(first.Get(compute), 4);
  EXPECT_EQ(first.Get(compute), 4);
  EXPECT_EQ(second.Get(compute), 5);
  // outside was built without the group, so ForgetAllForTesting leaves its 3 in place.
  EXPECT_EQ(outside.Get(compute), 3);
}

}  // namespace

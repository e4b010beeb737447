// The install task's own arithmetic and rules: which components a machine
// gets and in what order, and the install progress of the parallel mode.
// The task end to end is tests/main/install_run_test.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "impl/install.h"
#include "support/recording_window.h"

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

data::Component Kind(std::int32_t type, std::uint64_t size = 1, const std::string& name = "c") {
  data::Component c;
  c.type = type;
  c.size = size;
  c.name = name + std::to_string(type);
  return c;
}

std::vector<std::int32_t> Types(const std::vector<data::Component>& list) {
  std::vector<std::int32_t> out;
  for (const auto& c : list) out.push_back(c.type);
  return out;
}

TEST(ComponentSelection, FilterKeepsTheMachinesKindsInOrder) {
  struct Case {
    std::int32_t condition;
    std::vector<std::int32_t> kept;
  } cases[] = {
      {2, {14, 16, 100}},       // reduced capability: no engine image
      {1, {13, 14, 16, 100}},   // full capability
      {-1, {13, 14, 16, 100}},  // no verdict
      {0, {13, 14, 16, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    std::vector<data::Component> list = {Kind(100), Kind(1), Kind(2), Kind(13), Kind(14), Kind(16), Kind(17)};
    impl::FilterComponents(list, c.condition);
    std::vector<std::int32_t> expected = c.kept;
    // The filter keeps the list's order: 100 came first.
    expected.erase(std::find(expected.begin(), expected.end(), 100));
    expected.insert(expected.begin(), 100);
    EXPECT_EQ(Types(list), expected);
  }
}

TEST(ComponentSelection, SortComparesFullSixtyFourBitSizes) {
  // 3 GiB and 2.5 GiB do not fit 32 bits; cut down they would sort wrong.
  std::vector<data::Component> list = {Kind(14, 3 * kGiB), Kind(16, 100 * kMiB), Kind(100, 5 * kGiB / 2)};
  impl::SortComponentsBySize(list);
  EXPECT_EQ(Types(list), (std::vector<std::int32_t>{16, 100, 14}));
}

// The percent of the last status the window was told; -1 when it had none.
double LastPercent(test_support::RecordingWindow& window) {
  const std::vector<impl::InstallStatus> statuses = window.statuses();
  return statuses.empty() ? -1 : statuses.back().percent.value_or(-1);
}

TEST(InstallProgress, EightyTwentyWeights) {
  struct Case {
    std::uint64_t components;
    std::uint64_t installed;
    double download_percent;
    double fraction;
    double shown;
  } cases[] = {
      {4, 1, 100, 0.5, 87.5},   // 80 + 20 * 1.5 / 4
      {4, 1, 100, 1.7, 90.0},   // a fraction above 1 counts as 1
      {4, 9, 100, 0.0, 100.0},  // more installed than listed: the install part stays 20
      {4, 0, 50, 0.0, 40.0},    // downloads half done, nothing installed yet
      {0, 0, 100, 0.3, 100.0},  // no count: the whole install part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto window = std::make_shared<test_support::RecordingWindow>();
    impl::Install task(window, impl::TaskSettings{});
    task.set_download_weight(impl::kParallelDownloadWeight);
    task.set_parallel_counts(c.components, c.installed, c.download_percent);
    task.UpdateInstallProgress(14, c.fraction);
    EXPECT_DOUBLE_EQ(LastPercent(*window), c.shown);
  }
}

TEST(InstallProgress, NeverGoesBack) {
  auto window = std::make_shared<test_support::RecordingWindow>();
  impl::Install task(window, impl::TaskSettings{});
  task.set_download_weight(impl::kParallelDownloadWeight);
  task.set_parallel_counts(4, 2, 100);
  task.UpdateInstallProgress(14, 0.5);  // 92.5
  task.set_parallel_counts(4, 1, 100);  // a report computed earlier, arriving late
  task.UpdateInstallProgress(14, 0.0);
  EXPECT_DOUBLE_EQ(LastPercent(*window), 92.5);
}

}  // namespace

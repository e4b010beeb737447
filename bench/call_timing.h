#pragma once
// Per-call wall time of a piece of work, for the benchmarks that report a
// median (and p95) of many calls: each call is timed on its own with the
// steady clock. Header only; for one thread at a time.
#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

struct CallTimes {
  double median_ms = 0;
  double p95_ms = 0;
};

// Runs call(i) for i = 0 .. calls - 1 (calls >= 1) and returns the median
// and the 95th percentile of the calls' times.
template <typename Call>
CallTimes TimeEachCall(int calls, Call&& call) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return CallTimes{ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

}  // namespace bench

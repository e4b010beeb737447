#pragma once
// Per-call wall time of a piece of work, for the benchmarks that report a
// median (and p95) of many calls: each call is timed on its own with the
// steady clock. TimePaired compares two pieces of work in paired rounds, so
// that a change of the machine's load falls on both sides alike. Header
// only; for one thread at a time.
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

// The smallest, middle and largest of a set of figures.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return Spread{};
  std::sort(values.begin(), values.end());
  return Spread{values.front(), values[values.size() / 2], values.back()};
}

// Each round's median per call of both sides and the ratio ours / peer's,
// over the rounds.
struct PairedTimes {
  Spread ours_ms;
  Spread peer_ms;
  Spread ratio;
};

// Runs `rounds` rounds (>= 1); in each, `calls` calls (>= 1) of ours(i) and
// of peer(i), the side that goes first alternating from round to round.
template <typename Ours, typename Peer>
PairedTimes TimePaired(int rounds, int calls, Ours&& ours, Peer&& peer) {
  std::vector<double> ours_ms;
  std::vector<double> peer_ms;
  std::vector<double> ratio;
  for (int round = 0; round < rounds; ++round) {
    double o = 0;
    double p = 0;
    if (round % 2 == 0) {
      o = TimeEachCall(calls, ours).median_ms;
      p = TimeEachCall(calls, peer).median_ms;
    } else {
      p = TimeEachCall(calls, peer).median_ms;
      o = TimeEachCall(calls, ours).median_ms;
    }
    ours_ms.push_back(o);
    peer_ms.push_back(p);
    ratio.push_back(p > 0 ? o / p : 0);
  }
  return PairedTimes{SpreadOf(ours_ms), SpreadOf(peer_ms), SpreadOf(ratio)};
}

}  // namespace bench

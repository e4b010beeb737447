// Nanoseconds that one log call costs its caller, measured call by call.
//   logger_caller_bench <pelrin|spdlog|spdlog-default> <threads> <calls per thread>
// "spdlog" has a queue of 2^18 entries; "spdlog-default" spdlog's default
// queue size, where a caller waits while the queue is full (spdlog's default
// policy).
// Prints one line: logger, threads, median, p99, p99.9 and mean ns per call,
// and the process's peak resident memory. Each thread times every call with
// the steady clock; the clock's own cost (reported as "clock") is included
// in every figure for both loggers. Both write the same bytes per line: the
// spdlog pattern spells out the stamp, ids and function name ours writes.
// Keep threads x (calls + warm-up) within spdlog's queue, or spdlog blocks
// on a full queue while ours keeps queueing.
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kWarmupCalls = 2000;
constexpr size_t kSpdlogQueueSlots = 1 << 18;

template <typename Call>
std::vector<int64_t> TimeCalls(int calls, Call&& call) {
  for (int i = 0; i < kWarmupCalls; ++i) call(i);
  std::vector<int64_t> ns(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    call(i);
    const auto t1 = Clock::now();
    ns[static_cast<size_t>(i)] = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  }
  return ns;
}

template <typename Call>
std::vector<int64_t> RunThreads(int threads, int calls, Call call) {
  std::vector<std::vector<int64_t>> per(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { per[static_cast<size_t>(t)] = TimeCalls(calls, call); });
  for (auto& th : pool) th.join();
  std::vector<int64_t> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

int64_t Percentile(std::vector<int64_t>& v, double p) {
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <pelrin|spdlog|spdlog-default> <threads> <calls per thread>\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const int threads = std::atoi(argv[2]);
  const int calls = std::atoi(argv[3]);
  if (kind == "spdlog" && static_cast<size_t>(threads) * static_cast<size_t>(calls + kWarmupCalls) > kSpdlogQueueSlots) {
    std::fprintf(stderr, "%d x %d calls overflow spdlog's queue of %zu\n", threads, calls, kSpdlogQueueSlots);
    return 2;
  }
  const std::string text = "component";
  std::vector<int64_t> ns;

  if (kind == "pelrin") {
    Logger::Instance().Start("logger_bench", std::ios::app);
    ns = RunThreads(threads, calls, [&](int i) {
      LogFormat("download {} attempt {} speed {} ok {}")(text, i, 1.5 * i, true);
    });
    Logger::Instance().Stop();
  } else if (kind == "spdlog" || kind == "spdlog-default") {
    const auto folder = *platform::ToHostPath(platform::GetTempPath() + u"Velmora\\Pelrin");
    std::filesystem::create_directories(folder);
    spdlog::init_thread_pool(kind == "spdlog" ? kSpdlogQueueSlots : spdlog::details::default_async_q_size, 1);
    auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", (folder / "spdlog_bench.log").string());
    // Ours names the calling function: the lambda below.
    logger->set_pattern("[%m-%d %H:%M:%S.%e] [%t.%P][operator ()]: %v");
    ns = RunThreads(threads, calls, [&](int i) {
      logger->info("download {} attempt {} speed {} ok {}", text, i, 1.5 * i, true);
    });
    spdlog::shutdown();
  } else {
    std::fprintf(stderr, "unknown logger %s\n", kind.c_str());
    return 2;
  }

  std::vector<int64_t> clock_ns = TimeCalls(100000, [](int) {});
  double mean = 0;
  for (auto v : ns) mean += static_cast<double>(v);
  mean /= static_cast<double>(ns.size());
  const int64_t p50 = Percentile(ns, 0.50), p99 = Percentile(ns, 0.99), p999 = Percentile(ns, 0.999);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-14s threads=%d calls=%zu median=%lld p99=%lld p99.9=%lld mean=%.0f clock=%lld ns peak_rss=%ld KiB\n",
              kind.c_str(), threads, ns.size(), static_cast<long long>(p50),
              static_cast<long long>(p99), static_cast<long long>(p999), mean,
              static_cast<long long>(Percentile(clock_ns, 0.5)), usage.ru_maxrss);
  return 0;
}

// The fallback HTTP client paired with libcurl against one server in one
// process: every request timed on its own with the steady clock, the two
// sides alternating request by request (and taking turns going first), each
// through the call the program makes (WinHttpGet against DownloadToFile,
// WinHttpPost against SignedPost, a new client per request). Trusts the CA
// that $PELRIN_CA_FILE names.
//
//   fallback_pair_bench download <url> <folder> <bytes> <rounds>
//     downloads <url> into <folder>/fallback.bin and <folder>/libcurl.bin,
//     checks each file holds <bytes>, removes it; prints every round, each
//     side's median seconds and the ratio fallback / libcurl, and beside
//     them the process's CPU time (user and system) per download, which a
//     busy machine sways less than the wall time.
//   fallback_pair_bench post <url> <posts> <answer>
//     <posts> POSTs of a small JSON body per side; every answer must be 200
//     with the body <answer>. The first post of each side (the process's
//     one-time set-up) is printed on its own; p50 and p90 of the others and
//     the ratios fallback / libcurl.
//   fallback_pair_bench once <fallback|libcurl> <url> <file>
//     one download by one side (for a system-call count of it).
// Exits 1 when any request fails or a file comes out the wrong size.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>

#include "call_timing.h"
#include "platform/paths.h"
#include "web_client/curl_request.h"
#include "web_client/winhttp_client.h"

namespace {

namespace fs = std::filesystem;

// Shaped like the installer's API posts: a JSON object of a few hundred bytes.
constexpr char kPostBody[] =
    R"({"env_info":{"os":"Windows 10 Pro 22H2","cpu":"Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz",)"
    R"("memory_mib":16384,"gpu":"NVIDIA GeForce RTX 3060","disk_free_mib":412345,)"
    R"("screen":"2560x1440","locale":"zh-CN"},"knowledge_disk_type":1,"version":"1.4.2.118",)"
    R"("channel":"official","enableNewPolicy":true})";

enum class Side { kFallback, kLibcurl };
constexpr const char* kSideNames[] = {"fallback", "libcurl"};
const char* NameOf(Side side) { return kSideNames[static_cast<int>(side)]; }

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system CPU seconds of the whole process so far, all its threads.
double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Taken {
  double wall_s = 0;
  double cpu_s = 0;
};

// The q-quantile (0..1) of `values` by the nearest rank below.
double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(q * static_cast<double>(values.size()));
  return values[std::min(at, values.size() - 1)];
}

bool Succeeded(const HttpResult& r) { return r.error_code == 0 && r.http_code == 200; }

// One download of `url` into `file` by `side`, timed; false (with the reason
// on standard error) when it fails or the file does not hold `bytes`.
bool TimeDownload(Side side, const std::string& url, const fs::path& file, uintmax_t bytes, Taken* taken) {
  std::error_code ec;
  fs::remove(file, ec);
  const WString path = platform::ToWindowsPath(fs::absolute(file));
  const double cpu_start = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = side == Side::kFallback ? web_client::WinHttpGet(url, path)
                                               : web_client::curl::DownloadToFile(url, path, 0);
  taken->wall_s = SecondsSince(start);
  taken->cpu_s = ProcessCpuSeconds() - cpu_start;
  if (!Succeeded(r)) {
    std::fprintf(stderr, "%s download failed: status %d, error %d\n", NameOf(side), r.http_code, r.error_code);
    return false;
  }
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size != bytes) {
    std::fprintf(stderr, "%s download holds %ju bytes, not %ju\n", NameOf(side), ec ? 0 : size, bytes);
    return false;
  }
  return true;
}

int Download(const std::string& url, const fs::path& folder, uintmax_t bytes, int rounds) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::vector<double> wall_s[2];
  std::vector<double> cpu_s[2];
  std::vector<double> ratio;
  for (int round = 0; round < rounds; ++round) {
    const Side order[2] = {round % 2 == 0 ? Side::kFallback : Side::kLibcurl,
                           round % 2 == 0 ? Side::kLibcurl : Side::kFallback};
    Taken taken[2];
    for (const Side side : order) {
      const fs::path file = folder / (std::string(NameOf(side)) + ".bin");
      const bool ok = TimeDownload(side, url, file, bytes, &taken[static_cast<int>(side)]);
      std::error_code ec;
      fs::remove(file, ec);
      if (!ok) return 1;
    }
    for (int side = 0; side < 2; ++side) {
      wall_s[side].push_back(taken[side].wall_s);
      cpu_s[side].push_back(taken[side].cpu_s);
    }
    ratio.push_back(taken[0].wall_s / taken[1].wall_s);
    std::printf("round %d: fallback %.3f s (%.0f MiB/s, CPU %.3f s), libcurl %.3f s (%.0f MiB/s, CPU %.3f s), "
                "ratio %.3f\n",
                round + 1, taken[0].wall_s, mib / taken[0].wall_s, taken[0].cpu_s, taken[1].wall_s,
                mib / taken[1].wall_s, taken[1].cpu_s, ratio.back());
    std::fflush(stdout);
  }
  const bench::Spread f = bench::SpreadOf(wall_s[0]);
  const bench::Spread c = bench::SpreadOf(wall_s[1]);
  const bench::Spread r = bench::SpreadOf(ratio);
  const double f_cpu = bench::SpreadOf(cpu_s[0]).median;
  const double c_cpu = bench::SpreadOf(cpu_s[1]).median;
  std::printf("median time: fallback %.3f s (%.0f MiB/s), libcurl %.3f s (%.0f MiB/s); "
              "ratio of medians fallback / libcurl %.3f\n",
              f.median, mib / f.median, c.median, mib / c.median, f.median / c.median);
  std::printf("paired ratio fallback / libcurl: min %.3f median %.3f max %.3f (%d rounds)\n", r.min, r.median,
              r.max, rounds);
  std::printf("median CPU time: fallback %.3f s, libcurl %.3f s; ratio %.3f\n", f_cpu, c_cpu, f_cpu / c_cpu);
  return 0;
}

// One POST by `side`, timed in milliseconds; false (the reason on standard
// error) unless the answer is 200 with `answer`.
bool TimePost(Side side, const std::string& url, const std::string& answer, double* ms) {
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = side == Side::kFallback ? web_client::WinHttpPost(url, kPostBody, std::string())
                                               : web_client::curl::SignedPost(url, kPostBody);
  *ms = SecondsSince(start) * 1000.0;
  if (!Succeeded(r) || r.body != answer) {
    std::fprintf(stderr, "%s post failed: status %d, error %d, body \"%s\"\n", NameOf(side), r.http_code,
                 r.error_code, r.body.c_str());
    return false;
  }
  return true;
}

int Post(const std::string& url, int posts, const std::string& answer) {
  // As in the program, libcurl's post comes first and the fallback's after.
  double first[2] = {0, 0};
  if (!TimePost(Side::kLibcurl, url, answer, &first[1]) || !TimePost(Side::kFallback, url, answer, &first[0])) {
    return 1;
  }
  std::vector<double> fallback_ms;
  std::vector<double> libcurl_ms;
  for (int i = 1; i < posts; ++i) {
    const Side order[2] = {i % 2 == 0 ? Side::kFallback : Side::kLibcurl,
                           i % 2 == 0 ? Side::kLibcurl : Side::kFallback};
    for (const Side side : order) {
      double ms = 0;
      if (!TimePost(side, url, answer, &ms)) return 1;
      (side == Side::kFallback ? fallback_ms : libcurl_ms).push_back(ms);
    }
  }
  // libcurl goes first, as in the program, so its time also holds the TLS
  // library's start.
  std::printf("first post of the process: fallback %.2f ms, libcurl %.2f ms (libcurl's went first)\n", first[0],
              first[1]);
  if (posts < 2) return 0;
  const double f50 = Quantile(fallback_ms, 0.5);
  const double f90 = Quantile(fallback_ms, 0.9);
  const double c50 = Quantile(libcurl_ms, 0.5);
  const double c90 = Quantile(libcurl_ms, 0.9);
  std::printf("posts after the first (%d per side): fallback p50 %.2f ms p90 %.2f ms, libcurl p50 %.2f ms "
              "p90 %.2f ms\n",
              posts - 1, f50, f90, c50, c90);
  std::printf("ratio fallback / libcurl: p50 %.3f, p90 %.3f\n", f50 / c50, f90 / c90);
  return 0;
}

int Once(const std::string& side_name, const std::string& url, const fs::path& file) {
  const Side side = side_name == NameOf(Side::kFallback) ? Side::kFallback : Side::kLibcurl;
  const WString path = platform::ToWindowsPath(fs::absolute(file));
  const HttpResult r = side == Side::kFallback ? web_client::WinHttpGet(url, path)
                                               : web_client::curl::DownloadToFile(url, path, 0);
  std::printf("%s %d %d\n", NameOf(side), r.http_code, r.error_code);
  return Succeeded(r) ? 0 : 1;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s download <url> <folder> <bytes> <rounds>\n"
               "       %s post <url> <posts> <answer>\n"
               "       %s once <fallback|libcurl> <url> <file>\n",
               program, program, program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "download") {
    const int rounds = std::atoi(args[4].c_str());
    if (rounds < 1) return Usage(argv[0]);
    return Download(args[1], args[2], std::strtoumax(args[3].c_str(), nullptr, 10), rounds);
  }
  if (args.size() == 4 && args[0] == "post") {
    const int posts = std::atoi(args[2].c_str());
    if (posts < 1) return Usage(argv[0]);
    return Post(args[1], posts, args[3]);
  }
  if (args.size() == 4 && args[0] == "once" && (args[1] == "fallback" || args[1] == "libcurl")) {
    return Once(args[1], args[2], args[3]);
  }
  return Usage(argv[0]);
}

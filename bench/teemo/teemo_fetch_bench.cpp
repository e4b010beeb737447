// teemo_fetch_bench URL TARGET THREADS: fetches URL into TARGET (a host
// path) with the download kit and prints "<result> <seconds> <idle RSS KiB>
// <peak RSS KiB>", the idle figure taken just before the start.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <curl/curl.h>

#include "platform/paths.h"
#include "platform/wide.h"
#include "teemo/teemo.h"

namespace {

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::char_traits<char>::length(key), nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL TARGET THREADS\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string target = platform::ToUtf8(platform::ToWindowsPath(std::filesystem::absolute(argv[2])));
  teemo::Teemo kit;
  kit.SetThreadNum(std::atoi(argv[3]));
  const long idle = StatusKiB("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  const teemo::Result r = kit.Start(argv[1], target, {}, {}, {}).get();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d %.3f %ld %ld\n", static_cast<int>(r), s, idle, StatusKiB("VmHWM:"));
  return r == teemo::SUCCESSED ? 0 : 1;
}

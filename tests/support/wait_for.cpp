#include "support/wait_for.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace test_support {
namespace {

// Quick answers are seen at once; a long wait asks less often, since many
// conditions start a program or read a tree of files, and asking that every
// 10 ms in each of many tests is itself what loads the machine.
constexpr std::chrono::milliseconds kFirstPollIntervalMs{10};
constexpr std::chrono::milliseconds kLongestPollIntervalMs{100};

}  // namespace

bool WaitFor(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline) {
  std::chrono::milliseconds interval = kFirstPollIntervalMs;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
    interval = std::min(interval * 3 / 2, kLongestPollIntervalMs);
  }
  return condition();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return WaitFor(condition, std::chrono::steady_clock::now() + timeout);
}

bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      },
      timeout);
}

}  // namespace test_support

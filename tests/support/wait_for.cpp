#include "support/wait_for.h"

#include <system_error>
#include <thread>

namespace test_support {
namespace {

constexpr std::chrono::milliseconds kPollIntervalMs{10};

}  // namespace

bool WaitFor(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(kPollIntervalMs);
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

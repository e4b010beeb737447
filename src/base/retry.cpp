#include "base/retry.h"

#include <chrono>
#include <thread>
#include <utility>

bool RetryWithDelay(std::function<bool()> action, int32_t attempts, int32_t delay_ms) {
  const std::function<bool()> owned = std::move(action);
  for (int32_t i = 0; i < attempts; ++i) {
    if (owned()) return true;
    if (delay_ms > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
      std::this_thread::sleep_until(until);
    }
  }
  return false;
}

/*
 * Calls an action until it returns true, sleeping between failures, and stops when the attempts
 * run out or the token is cancelled.
 */
#include "base/retry.h"

#include <chrono>
#include <utility>

bool RetryWithDelay(std::function<bool()> action, int32_t attempts, int32_t delay_ms,
                    const base::CancellationToken& cancel) {
  const std::function<bool()> owned = std::move(action);
  for (int32_t i = 0; i < attempts && !cancel.IsCancelled(); ++i) {
    if (owned()) return true;
    if (delay_ms > 0 && cancel.WaitFor(std::chrono::milliseconds(delay_ms))) break;
  }
  return false;
}

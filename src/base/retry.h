#pragma once
#include <cstdint>
#include <functional>

#include "base/cancellation.h"

// Calls `action` up to `attempts` times and returns true as soon as one call
// returns true; false after that many failures (never called for 0 or fewer
// attempts). After every failed call, the last one included, it sleeps for
// `delay_ms` milliseconds when that is positive. A cancel of `cancel` ends
// the sleep at once, and no call starts once it is cancelled: the result is
// then false. The action is destroyed before the function returns. An empty
// action throws std::bad_function_call. Blocks the calling thread; holds no
// lock.
bool RetryWithDelay(std::function<bool()> action, int32_t attempts, int32_t delay_ms,
                    const base::CancellationToken& cancel = {});

#pragma once
#include <cstdint>
#include <functional>

// Calls `action` up to `attempts` times and returns true as soon as one call
// returns true; false after that many failures (never called for 0 or fewer
// attempts). After every failed call, the last one included, it sleeps for
// `delay_ms` milliseconds when that is positive. The action is destroyed
// before the function returns. An empty action throws
// std::bad_function_call. Blocks the calling thread; holds no lock.
bool RetryWithDelay(std::function<bool()> action, int32_t attempts, int32_t delay_ms);

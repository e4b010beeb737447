#pragma once
// Whole-file locks (flock) that are never waited for without a limit: their
// holder may be another program, a stopped process or one that hangs.
//
// Any thread may call these; they keep no state of their own.
#include <chrono>

namespace platform {

// Takes the exclusive lock of the open file `fd` by `deadline` (steady
// clock), trying again every few milliseconds. After success the lock is
// held by `fd`'s open file description until it is closed or unlocked;
// after failure (the deadline passed, or the file cannot be locked at all)
// nothing is held and errno tells why (ETIMEDOUT for the deadline).
bool LockFileBy(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace platform

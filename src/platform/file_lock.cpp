/*
 * Takes an exclusive flock by polling its non-blocking form, so every wait ends by a deadline
 * instead of blocking on a holder that may never let go.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {
namespace {

// A waiting locker tries again after this long.
constexpr std::chrono::milliseconds kLockRetryMs{5};

}  // namespace

bool LockFileBy(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    // Never sleeps past the deadline: with 2 ms left the sleep is 2 ms, not 5.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockRetryMs, deadline - now));
  }
}

}  // namespace platform

#pragma once
// The segmented, resumable download kit: one URL into one file.
//
// With N threads and a server that honours Range, the file is cut into up
// to N segments fetched on N connections at once by one libcurl multi handle
// (one driving thread; the thread count is the number of connections).
// Without Range support, one stream. Data is written in place (pwrite); no
// whole-file buffer exists. The resume state lives beside the target in
// "<target>.teemo" and "<target>.efdindex" (format: resume_state.h); a later
// start on the same target resumes from it, unless the remote file's size,
// ETag or Last-Modified changed, which restarts from zero. The index claims
// written bytes only for the boot that wrote them and synced bytes only after
// the data sync, so a kill at any moment loses at most the bytes in flight
// (those since the last index save: kCheckpointBytes or kCheckpointPeriodMs
// worth), a power cut at most those since the last sync. On success both
// files are gone and the data is on disk.
//
// Time limits: connect kConnectTimeoutMs; a connection slower than the
// low-speed limit (web_client::kLowSpeedBytesPerSecond) over kStallTimeoutMs,
// or one that cannot connect, fails the transfer (NETWORK_FAILED, or
// FETCH_FILE_INFO_FAILED for the size probe; the resume state stays). A
// dropped or refused connection is asked again for its segment from where
// it got to (kMaxConnectionRetries times in a row without progress, then the
// transfer fails). Only http and https are spoken, redirects included, and
// never from https down to http. TLS peers are verified as by every HTTP
// client here. The target and its resume files are never opened through a
// link: a fresh start makes the target new.
//
// Threading: every member is safe from any thread, including from inside the
// kit's own callbacks (Stop, Pause, Resume, GetState). The transfer runs on
// the kit's driving thread; the progress and speed callbacks run on its
// notifier thread, the result callback on the driving thread (all of them
// tasks of base::TaskRunners). A callback that throws is logged: a progress
// or speed callback then gets no further calls in that transfer, a throwing
// result callback still leaves the future with its result; a failure of the
// kit itself (no thread, no memory) ends the transfer with UNKNOWN_ERROR. The
// destructor must not run on one of the kit's threads (it throws
// std::system_error there, as joining one's own thread does). The shared
// future becomes ready after the result callback returned and after the last
// progress or speed callback returned, so callers may let what the callbacks
// reference go once it is ready. One transfer at a time per instance.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/task_runner.h"

namespace teemo {

// Results of a transfer. The first four are the kit's well-known ones; the
// rest are this kit's own failure numbers.
enum Result : int32_t {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  CANCELED = 12,                // Stop() ended the transfer
  FETCH_FILE_INFO_FAILED = 31,  // the remote size could not be learnt
  INVALID_ARGUMENT = 40,        // empty URL or target not on a drive of the environment
  TARGET_OPEN_FAILED = 41,      // target or its resume files could not be created
  DISK_WRITE_FAILED = 42,       // writing or syncing the target failed (disk full ...)
  NETWORK_FAILED = 43,          // a connection kept failing without progress
  HTTP_STATUS_FAILED = 44,      // the server answered with an error status
  REMOTE_FILE_CHANGED = 45,     // the file changed on the server mid-transfer; resume state dropped
  ALREADY_RUNNING = 46,         // Start() while a transfer of this instance runs
  FILE_TOO_LARGE = 47,          // the remote file is larger than SetMaxFileSize allows; nothing written
};

enum class DownloadState { kIdle, kRunning, kPaused };

using ResultCallback = std::function<void(Result)>;
using ProgressCallback = std::function<void(int64_t total, int64_t downloaded)>;
using SpeedCallback = std::function<void(int64_t bytes_since_last_sample)>;

inline constexpr int kMinThreads = 1;
inline constexpr int kMaxThreads = 100;
inline constexpr int64_t kConnectTimeoutMs = 10000;
inline constexpr int64_t kStallTimeoutMs = 30000;
inline constexpr int kMaxConnectionRetries = 5;
inline constexpr int64_t kProgressPeriodMs = 500;
inline constexpr int64_t kSpeedPeriodMs = 1000;
// The index is saved every kCheckpointPeriodMs, and sooner once
// kCheckpointBytes arrived since the last save, so a SIGKILL makes a restart
// fetch again little more than one of these.
inline constexpr int64_t kCheckpointPeriodMs = 50;
inline constexpr int64_t kCheckpointBytes = 4 * 1024 * 1024;
inline constexpr int64_t kSyncPeriodMs = 500;       // shortest gap between two data syncs
// Segments are not cut smaller than this, so small files use few connections.
inline constexpr int64_t kMinSegmentBytes = 256 * 1024;

// Test-only: shorter callback periods and stall limit for every instance
// made afterwards (0 keeps the default).
void SetTimingForTesting(int64_t progress_period_ms, int64_t speed_period_ms, int64_t stall_timeout_ms);

class Teemo {
 public:
  Teemo();
  ~Teemo();  // stops a running transfer and waits for its threads
  Teemo(const Teemo&) = delete;
  Teemo& operator=(const Teemo&) = delete;

  // 1 to 100; other values are clamped. Used by the next Start.
  void SetThreadNum(int threads);
  int thread_num() const { return threads_.load(); }
  // The largest remote file the next Start fetches; -1 (the default): any.
  void SetMaxFileSize(int64_t bytes);

  // Starts fetching `url` into `target` (a Windows path, UTF-8). Callbacks may
  // be empty. The future's value equals what the result callback got.
  std::shared_future<Result> Start(const std::string& url, const std::string& target,
                                   ResultCallback on_result, ProgressCallback on_progress,
                                   SpeedCallback on_speed);

  // The running transfer ends with CANCELED (within about a tenth of a
  // second, or after a progress or speed callback in progress returns).
  void Stop();
  // Holds every connection still / lets them go on. No effect when idle.
  void Pause();
  void Resume();
  DownloadState GetState() const;

  // One transfer's shared state; defined and used inside the kit only.
  struct Transfer;

 private:

  std::atomic<int> threads_{1};
  std::atomic<int64_t> max_size_{-1};
  mutable std::mutex mutex_;
  std::shared_ptr<Transfer> transfer_;  // guarded by mutex_
  base::TaskRunner driver_{1};          // runs one transfer after the other
};

}  // namespace teemo

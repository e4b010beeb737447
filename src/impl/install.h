#pragma once
// The install task. So far it holds what downloading one component needs:
// the download kit instance, the retry loop around it with its stall
// watchdog, the fallback download through the second HTTP back end, the
// conversion of the kit's progress into the task's progress, the download
// statuses for the app store and the component download events. The install
// stages and the download loops over the component list come later; Main
// runs nothing yet.
//
// Ownership: owns the kit instance (downloader_), made on the first
// download and reused, replaced after a download that "succeeded" with an
// empty file.
//
// Threads: DoDownload, DownloadWithRetry and the Notify operations run on
// the task thread; the kit's callbacks (progress, speed, result) on the
// kit's threads; Cancel, Pause and Resume on any other thread at any time.
// Cancel returns only after the running download delivered its result; a
// cancel is also seen between attempts and during the pauses between them,
// and then no further attempt or fallback download starts.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>

#include "common/data/client_update_info.h"
#include "impl/install_impl.h"
#include "teemo/teemo.h"

namespace impl {

// Waits that the download steps fix, in milliseconds.
inline constexpr int64_t kRetryPauseMs = 2000;         // after a failed attempt
inline constexpr int64_t kEmptyRetryPauseMs = 500;     // after an empty "success"
inline constexpr int64_t kWatchdogPauseMs = 1000;      // held pause of a stalled transfer
inline constexpr int64_t kProgressThrottleMs = 500;    // between two progress updates
inline constexpr int32_t kMaxDownloadAttempts = 15;
inline constexpr int32_t kMaxEmptyDownloads = 2;
// The watchdog: zero speed samples before a pause and resume, bonus step
// every this many zero samples, pause/resume cycles before a restart.
inline constexpr int32_t kStallSamplesBeforeNudge = 30;
inline constexpr int32_t kBonusEverySamples = 5;
inline constexpr int32_t kNudgesBeforeRestart = 3;
// The shown progress including the bonus stays below this.
inline constexpr double kBonusCeilingPercent = 98.0;

// The progress shown for a component: the true percent plus the stall
// bonus, the true percent alone once that sum would pass the ceiling, and
// never below what was shown before for the same component.
[[nodiscard]] double ShownDownloadPercent(double percent, double bonus, double highest_shown);

// Test-only: shorter waits for tasks made afterwards (0 keeps the default).
void SetDownloadTimingForTesting(int64_t retry_pause_ms, int64_t empty_retry_pause_ms, int64_t watchdog_pause_ms,
                                 int64_t progress_throttle_ms);

class Install : public InstallImpl {
 public:
  Install(std::weak_ptr<IInstallNotify> notify, TaskSettings settings);
  ~Install() override;

  std::int32_t Main() override;
  void Cancel() override;
  void Pause() override;
  void Resume() override;

  // Downloads one component to `target` (a Windows path): 0, 2 (failed) or
  // 102 (cancelled). The archive's MD5 is the caller's to check.
  [[nodiscard]] std::int32_t DoDownload(const WString& target, const data::Component& component);
  // The kit with up to 15 attempts: 0, 12 (cancelled), the last failure, or
  // 1 after two empty "successes" (resume files then deleted).
  [[nodiscard]] teemo::Result DownloadWithRetry(const std::filesystem::path& target,
                                                const data::Component& component);

  void NotifyDownloadStart();
  void NotifyDownloadComplete();
  // Percent of the current component (0 to 100), its size and type.
  void UpdateDownloadProgress(double percent, std::uint64_t size, std::int32_t type);

  void set_total_size(std::uint64_t bytes) { total_size_ = bytes; }
  void set_finished_bytes(std::uint64_t bytes) { finished_bytes_ = bytes; }
  [[nodiscard]] std::int64_t current_speed() const { return current_speed_.load(); }

 private:
  // One DownloadWithRetry call's watchdog and shown-progress state; fresh for
  // every component.
  struct DownloadWatch {
    std::atomic<double> bonus{0.0};
    std::atomic<double> highest_shown{0.0};
    std::atomic<bool> restart_requested{false};
    // Touched only by the kit's speed thread of the running transfer.
    std::int32_t zero_samples = 0;
    std::int32_t resumes = 0;
    std::int64_t previous_speed = 0;
  };

  // True when the watchdog stopped the kit for a restart.
  bool SpeedBasedRetryStrategy(std::int64_t sample, DownloadWatch& watch);
  void OnTeemoProgress(std::int64_t total, std::int64_t downloaded, const data::Component& component,
                       DownloadWatch& watch);
  // Makes downloader_ when missing; the thread count follows the hardware.
  void EnsureDownloader();
  void ReplaceDownloader();
  [[nodiscard]] bool Cancelled() const;
  // Waits `ms` or until a cancel; true when cancelled.
  [[nodiscard]] bool SleepUnlessCancelled(int64_t ms);
  [[nodiscard]] std::int32_t FallbackDownload(const WString& target, const data::Component& component,
                                              teemo::Result kit_result, std::int64_t t0_ns);

  std::uint64_t total_size_ = 0;
  std::uint64_t finished_bytes_ = 0;
  std::atomic<bool> pause_pending_{false};
  std::atomic<std::int64_t> current_speed_{0};
  double download_weight_ = 1.0;
  std::atomic<double> download_percent_{0.0};
  std::atomic<bool> cancel_flag_{false};  // mirrors command_ == 2 for the fallback download

  // Guards downloader_ and download_future_ against the control threads.
  mutable std::mutex downloader_mutex_;
  std::unique_ptr<teemo::Teemo> downloader_;
  std::shared_future<teemo::Result> download_future_;
};

}  // namespace impl

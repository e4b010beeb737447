#pragma once
// The install task of a fresh install. Main takes the install-running mutex
// (waiting while another process holds it), then does one of three jobs by
// the install action: download and install in parallel (0; an install
// thread installs each verified archive while the task thread downloads the
// next), download only (1) or install only (2, from the archives and the
// component list a download-only run left). Progress is one percentage:
// 80 % download and 20 % install in the parallel mode, the download alone
// otherwise.
//
// Ownership: owns the kit instance (downloader_), made on the first
// download and reused, replaced after a download that "succeeded" with an
// empty file; the OEM cache table; the install thread of the parallel mode
// (a task of its one-thread TaskRunner), always joined before
// DownloadAndInstallParallel returns. An install thread that throws or
// cannot start fails the install with kInstSetupFailed.
//
// Threads: Main and everything it calls run on the task thread, except
// InstallThreadFunc (the install thread) and the kit's callbacks (progress,
// speed, result; the kit's threads). Cancel, Pause and Resume run on any
// other thread at any time. Cancel cancels the task's one source; a
// callback on its token stops the running download and wakes the install
// thread's queue, so Cancel returns only after the running download
// delivered its result; a cancel is also seen between attempts, during the
// pauses between them, while waiting for the install-running mutex and by a
// running Setup, and then nothing further starts.
//
// After Main: GlobalConfig::exit_code holds the result of the stage that ran
// (0 on success); the task's state is final (8, 100 or 101).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task_runner.h"
#include "common/data/client_update_info.h"
#include "impl/install_impl.h"
#include "impl/self_update_step.h"
#include "impl/install_queue.h"
#include "teemo/teemo.h"

namespace oem {
class OemTable;
}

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
// How often a run waiting for another install's mutex looks again.
inline constexpr int64_t kInstallingMutexPollMs = 200;
// How long a full install waits for a download-only instance to answer the
// stop-download query.
inline constexpr uint64_t kStopDownloadQueryTimeoutMs = 5000;
// Share of the download in the overall percentage of the parallel mode.
inline constexpr double kParallelDownloadWeight = 0.8;
// The result of a run whose install action is none of 0, 1, 2.
inline constexpr std::int32_t kInstUnknownInstallAction = 10;

// The device condition of a machine of reduced capability.
inline constexpr std::int32_t kReducedCapability = 2;

// Drops, in place and keeping the order, the components this machine does
// not need: every kind but 13, 14, 16 and 100, and 13 too when the device
// condition is 2 (reduced capability).
void FilterComponents(std::vector<data::Component>& components, std::int32_t device_condition);
// Sorts by size, smallest first, comparing full unsigned 64-bit sizes.
void SortComponentsBySize(std::vector<data::Component>& components);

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

  // Action 1: the component list, then every archive not yet valid in the
  // component directory (serially). Rolls the registry back on failure.
  [[nodiscard]] std::int32_t DownloadStage();
  // Action 2: the list from the OEM cache (SDK runs only), each archive's
  // MD5, then every component in list order and the post-install steps.
  [[nodiscard]] std::int32_t InstallStage();
  // Action 0: downloads and installs side by side (see the .cpp).
  [[nodiscard]] std::int32_t DownloadAndInstallParallel();

  // The self update's decision: a code when a newer installer took over;
  // nothing to go on with this one.
  [[nodiscard]] std::optional<std::int32_t> HandleSelfUpdate();
  // Takes the component list once per task; false when there is none or
  // nothing in it is for this machine, and when a cancel of the task ended
  // the request for it (IsCancelled tells that apart).
  [[nodiscard]] bool RequestCompInfo();
  // The SDK's cached list, else the backend's; the request ends at once
  // when the task is cancelled.
  [[nodiscard]] std::optional<data::ClientUpdateInfo> GetClientUpdateInfo();
  // True when every archive is in the component directory with its MD5;
  // wrong ones are deleted (empty ones without hashing), unfinished ones
  // (with the kit's resume state) are kept for the kit to resume.
  [[nodiscard]] bool CheckComponentCache();
  // The serial download loop of the download-only stage.
  [[nodiscard]] std::int32_t Download();
  // The download loop of the parallel mode: verified archives go to the
  // install queue.
  [[nodiscard]] std::int32_t DownloadForParallel();
  void InstallThreadFunc();
  // Component type and fraction (0 to 1) of the component being installed.
  void UpdateInstallProgress(std::int32_t type, double fraction);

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
  void set_download_weight(double weight) { download_weight_ = weight; }
  // The parallel mode's counters, for progress tests.
  void set_parallel_counts(std::uint64_t components, std::uint64_t installed, double download_percent) {
    component_count_ = components;
    installed_count_ = installed;
    download_percent_ = download_percent;
  }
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
  // Waits `ms` or until a cancel; true when cancelled.
  [[nodiscard]] bool SleepUnlessCancelled(int64_t ms);
  [[nodiscard]] std::int32_t FallbackDownload(const WString& target, const data::Component& component,
                                              teemo::Result kit_result, std::int64_t t0_ns);

  // Waits while another process holds the install-running mutex; false
  // when a cancel ended the wait.
  [[nodiscard]] bool TakeInstallingMutex(const std::string& name);
  [[nodiscard]] std::int32_t DownloadStageImpl();
  [[nodiscard]] std::int32_t InstallStageImpl();
  // The archive of `component` in the component directory: exists, is not
  // empty and has the listed MD5 (an empty one is never hashed).
  [[nodiscard]] bool ArchiveValid(const data::Component& component, std::optional<uint64_t>* size_out = nullptr);
  // The archive's download was interrupted: the kit's resume state lies
  // beside it. Its MD5 says nothing yet (the kit sizes the file in full at
  // its start); only the kit can finish it.
  [[nodiscard]] bool DownloadUnfinished(const data::Component& component) const;
  WString ArchivePath(const data::Component& component) const;
  // Creates the folder the archives are downloaded to (failures logged; the
  // download then fails).
  void EnsureComponentDir();
  // Asks the downloader to stop the channel's download and waits for its
  // answer, up to kStopDownloadQueryTimeoutMs or the task's cancel.
  void SendStopDownloadQuery();
  // Store status "active" at 100 %: every archive is on disk.
  void RecordStoreStatusActive();
  // The task's steps before the first extraction (pre-install registry,
  // archive reader) and after the last component (post-install registry,
  // links and protocol, settings, OEM cache and counter), shared by the
  // install-only stage and the parallel mode. 0, or the failing step's code
  // (4 or 8 before, 4 after); the lines name log's function.
  [[nodiscard]] std::int32_t PrepareComponentInstall(const PassLog& log);
  [[nodiscard]] std::int32_t FinishInstall(const PassLog& log);
  // What differs between the two download loops around one component.
  struct DownloadPassVoice {
    PassLog log;
    bool reports_stage = false;  // installer stage 1 begin and end (the parallel loop)
  };
  // The download and MD5 steps of one component: an archive an earlier run
  // left with the listed MD5 is kept (`reused` true), an unfinished one is
  // resumed, any other is deleted and downloaded again. 0 once the archive
  // is on disk with its MD5 (finished_bytes_ counts it); else the download's
  // code (2, 102) or 7 for a wrong MD5 (the archive then stays).
  [[nodiscard]] std::int32_t FetchComponentArchive(const data::Component& component, const DownloadPassVoice& voice,
                                                   bool& reused);
  // Ends the download loops after a wrong MD5: logs, reports error 7.
  std::int32_t ReportMd5Mismatch(const data::Component& component, const std::string& prefix);
  [[nodiscard]] std::int32_t FinishParallel(std::int32_t download_result);
  // Notifies state 6 with `percent`, never below a percent notified before.
  void NotifyInstallPercent(std::int32_t type, double percent);

  InstallRunSettings run_;
  SelfUpdateSettings self_update_;  // read at construction, like run_
  ComponentStepConfig step_config_;  // read once the list is taken
  std::uint64_t total_size_ = 0;
  std::uint64_t finished_bytes_ = 0;
  bool used_oem_cache_ = false;
  std::atomic<bool> pause_pending_{false};
  std::unique_ptr<oem::OemTable> oem_table_;
  std::atomic<std::int64_t> current_speed_{0};
  InstallQueue install_queue_;
  base::TaskRunner install_runner_{1};  // runs InstallThreadFunc
  // A failure (not a cancel) ends the parallel run: the install thread's or
  // the downloads'. ParallelStopping: this or the task's cancel.
  std::atomic<bool> failure_stop_{false};
  [[nodiscard]] bool ParallelStopping() const;
  std::atomic<bool> download_finished_{false};
  std::atomic<std::int32_t> install_error_{0};
  double download_weight_ = 1.0;
  std::atomic<std::uint64_t> component_count_{0};
  std::atomic<std::uint64_t> installed_count_{0};
  std::atomic<double> download_percent_{0.0};
  std::mutex install_progress_mutex_;
  double highest_install_percent_ = 0.0;  // under install_progress_mutex_

  // Guards downloader_ and download_future_ against the control threads.
  mutable std::mutex downloader_mutex_;
  std::unique_ptr<teemo::Teemo> downloader_;
  std::shared_future<teemo::Result> download_future_;

  // The cancel's work here (on the cancelling thread): stops the running
  // download and waits for its result, then wakes the install thread.
  void StopOnCancel();
  // Last, so it goes first: no cancel reaches a half-destroyed task.
  base::CancellationCallback stop_on_cancel_{CancelToken(), [this] { StopOnCancel(); }};
};

}  // namespace impl

/*
 * Runs the installer task. Main takes the running-install mutex, lets the self update take over if
 * it wants to, then runs one of three paths chosen by run_.install_action: download and install in
 * parallel, download only, or install only. The component list comes from RequestCompInfo, from
 * the backend or the OEM cache, filtered and sorted smallest first. Each archive is downloaded by
 * the teemo kit under a stall watchdog with retries, falls back to a WinHTTP download, and is
 * checked by MD5. In parallel mode the task thread downloads and pushes archives onto
 * install_queue_ while install_runner_'s thread installs them, sharing failure_stop_,
 * install_error_ and installed_count_, which FinishParallel reads after joining.
 */
#include "impl/install.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <limits>
#include <source_location>
#include <thread>

#include "base/component_kind.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/named_mutex.h"
#include "base/text_convert.h"
#include "common/oem/oem_table.h"
#include "global_config/global_config.h"
#include "impl/control_messages.h"
#include "impl/task_reports.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_query.h"
#include "tool/client_update_request.h"
#include "tool/installer_singleton.h"
#include "tool/oem_counter.h"
#include "platform/paths.h"
#include "platform/wide.h"
#include "teemo/resume_state.h"
#include "tool/store_status.h"
#include "web_client/curl_request.h"
#include "web_client/network_limits.h"
#include "web_client/tls_trust.h"
#include "web_client/winhttp_client.h"

namespace impl {
namespace fs = std::filesystem;
namespace {

// Status strings for the store: INIT when downloading starts, paused once a pause has taken
// effect, complete when downloading ends, and active together with progress figures.
constexpr char kStoreInit[] = "INIT";
constexpr char kStorePaused[] = "paused";
constexpr char kStoreComplete[] = "complete";
constexpr char kStoreActive[] = "active";
constexpr char kUserCancelMessage[] = "user_cancel";
// The fallback download keeps the kit's limits.
constexpr int32_t kFallbackConnectTimeoutMs = static_cast<int32_t>(teemo::kConnectTimeoutMs);
constexpr int32_t kFallbackStallTimeoutMs = static_cast<int32_t>(teemo::kStallTimeoutMs);

// The timings are atomics because SetDownloadTimingForTesting may change them while download
// threads read them.
struct DownloadTiming {
  std::atomic<int64_t> retry_pause_ms{kRetryPauseMs};
  std::atomic<int64_t> empty_retry_pause_ms{kEmptyRetryPauseMs};
  std::atomic<int64_t> watchdog_pause_ms{kWatchdogPauseMs};
  std::atomic<int64_t> progress_throttle_ms{kProgressThrottleMs};
};
DownloadTiming g_timing;

// One time stamp for every caller of the process: a progress update less
// than the throttle after the last one that went through is dropped, and so
// is the very first.
std::atomic<int64_t> g_last_progress_ns{0};

// Milliseconds since a SteadyNowNs stamp, truncated: a gap of 2'500'000 ns gives 2.
int32_t MsSince(int64_t t0_ns) {
  return static_cast<int32_t>((SteadyNowNs() - t0_ns) / 1'000'000);
}

// Adds with a compare-exchange loop. A failed exchange reloads `seen` with the current value, so
// concurrent additions from other threads are not lost.
void AddToBonus(std::atomic<double>& bonus, double step) {
  double seen = bonus.load();
  while (!bonus.compare_exchange_weak(seen, seen + step)) {
  }
}

// Size of the file behind a Windows path; nothing when it cannot be read.
std::optional<uint64_t> FileSize(const std::optional<fs::path>& host) {
  // Gives nothing when the path could not be converted, so an unconvertible path reads like a
  // missing file.
  if (!host) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(*host, ec);
  if (ec) return std::nullopt;
  return size;
}

void RemoveFile(const std::optional<fs::path>& host) {
  if (!host) return;
  std::error_code ec;
  // Errors are ignored, because a missing file is the wanted end state anyway.
  fs::remove(*host, ec);
}

// The folder of the product's main-version file. Its versioned name is
// known once the product's Setup has run (the Setup records the version),
// so both install passes ask for it then, not when they start.
WString ProductFolderAfterSetup() { return ReadComponentStepConfig().main_version_dir; }

// A HEAD request for the error report: libcurl's result code and the HTTP
// status. The peer is verified, and redirects and heads are bounded, as
// everywhere; the task's cancel ends it.
std::pair<CURLcode, long> ProbeUrl(const std::string& url, const base::CancellationToken& cancel) {
  // When no handle can be made, the result is CURLE_FAILED_INIT with HTTP status 0.
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {CURLE_FAILED_INIT, 0};
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // NOBODY turns the request into a HEAD, so only the status line and headers are read.
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  web_client::ApplyCurlRedirectLimit(easy);
  // head_budget and hold are handed to the handle by address or by reference, and they live until
  // curl_easy_cleanup below.
  web_client::ResponseHeadBudget head_budget;
  web_client::ApplyCurlHeadBudget(easy, &head_budget);
  web_client::CurlHttpsHold hold;
  web_client::ApplyCurlProtocols(easy, url, hold);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(teemo::kConnectTimeoutMs));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(teemo::kStallTimeoutMs));
  web_client::ApplyCurlTrust(easy);
  web_client::curl::ApplyCurlCancellation(easy, cancel);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  // The status is read whatever perform returned, so it stays 0 when no response arrived, for
  // example after a failed connect.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return {code, status};
}

}  // namespace

// The bonus is added only while the sum stays within kBonusCeilingPercent; past the ceiling the
// plain percent is the candidate. For example, percent 40 with a bonus of 3 gives 43 when 43 is
// within the ceiling. If highest_shown was 45, the result is still 45.
double ShownDownloadPercent(double percent, double bonus, double highest_shown) {
  const double with_bonus = bonus + percent;
  const double candidate = with_bonus > kBonusCeilingPercent ? percent : with_bonus;
  // The bar never goes back: once the bonus had to be dropped, the highest
  // value shown holds until the true percent passes it.
  return std::max(highest_shown, candidate);
}

void SetDownloadTimingForTesting(int64_t retry_pause_ms, int64_t empty_retry_pause_ms, int64_t watchdog_pause_ms,
                                 int64_t progress_throttle_ms) {
  // A zero or negative value restores the default, so a test can reset one timing without knowing
  // its constant.
  g_timing.retry_pause_ms = retry_pause_ms > 0 ? retry_pause_ms : kRetryPauseMs;
  g_timing.empty_retry_pause_ms = empty_retry_pause_ms > 0 ? empty_retry_pause_ms : kEmptyRetryPauseMs;
  g_timing.watchdog_pause_ms = watchdog_pause_ms > 0 ? watchdog_pause_ms : kWatchdogPauseMs;
  g_timing.progress_throttle_ms = progress_throttle_ms > 0 ? progress_throttle_ms : kProgressThrottleMs;
}

Install::Install(std::weak_ptr<IInstallNotify> notify, TaskSettings settings)
    : InstallImpl(std::move(notify), std::move(settings)), run_(ReadInstallRunSettings()), self_update_(ReadSelfUpdateSettings()) {
  // curl_global_init is process-wide and not thread-safe, so call_once makes only the first task
  // run it, and nothing here undoes it.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

Install::~Install() {
  // Main always joins it; a task destroyed without running Main has none.
  install_runner_.Join();
}

// Only signals cancel_source_; anything that polls or waits on the token sees the cancel.
void Install::Cancel() { cancel_source_.Cancel(); }

// Stops a download that is not idle, waits for its future to finish, then marks the install queue
// stopped.
void Install::StopOnCancel() {
  std::shared_future<teemo::Result> running;
  {
    // A download starts under this lock only while the task is not
    // cancelled, so this either finds it or it never starts.
    std::lock_guard lock(downloader_mutex_);
    if (downloader_ && downloader_->GetState() != teemo::DownloadState::kIdle) downloader_->Stop();
    running = download_future_;
  }
  // The wait happens outside downloader_mutex_, because the download's progress callbacks take
  // that mutex; waiting while holding it could block them.
  if (running.valid()) running.wait();
  install_queue_.MarkStop();
}

void Install::Pause() {
  {
    std::lock_guard lock(command_mutex_);
    // command_ 1 holds DoDownload before the next component starts. The component already
    // transferring is paused through the kit below.
    command_ = 1;
  }
  std::lock_guard lock(downloader_mutex_);
  if (downloader_ && downloader_->GetState() == teemo::DownloadState::kRunning) {
    downloader_->Pause();
    // pause_pending_ makes one later progress callback that finds the kit paused report "paused"
    // to the store.
    pause_pending_ = true;
  }
}

void Install::Resume() {
  {
    std::lock_guard lock(command_mutex_);
    command_ = 0;
  }
  // Wakes DoDownload, which waits for command_ to leave 1.
  command_cond_.notify_all();
  std::lock_guard lock(downloader_mutex_);
  // Only a paused kit is resumed; a kit that is running or idle is left as it is.
  if (downloader_ && downloader_->GetState() == teemo::DownloadState::kPaused) downloader_->Resume();
}

// Returns true when cancelled before the time runs out, so callers leave on true.
bool Install::SleepUnlessCancelled(int64_t ms) { return CancelToken().WaitFor(std::chrono::milliseconds(ms)); }

// Every shown caller holds downloader_mutex_. The thread count is set only while the kit is idle:
// 1 when hardware_concurrency reports 0, the core count when it is within kMaxThreads, and
// otherwise the kit keeps its own setting. For example, 8 cores with a limit of at least 8 gives 8
// threads.
void Install::EnsureDownloader() {
  if (!downloader_) downloader_ = std::make_unique<teemo::Teemo>();
  if (downloader_->GetState() != teemo::DownloadState::kIdle) return;
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) downloader_->SetThreadNum(1);
  else if (n <= teemo::kMaxThreads) downloader_->SetThreadNum(n);
}

// After an empty download a new kit replaces the old one, so nothing from the failed attempt
// carries over. The stored future is dropped so StopOnCancel does not wait on it.
void Install::ReplaceDownloader() {
  std::lock_guard lock(downloader_mutex_);
  if (downloader_) downloader_->Stop();
  downloader_.reset();
  download_future_ = {};
  EnsureDownloader();
}

void Install::NotifyDownloadStart() {
  SetProgressState(kStateDownloadStart);
  RecordStoreStatus(kStoreInit);
  // Stamp from which DownloadStage and the parallel mode measure the download's duration for their
  // reports.
  download_start_ns_ = SteadyNowNs();
  ReportRequestStart();
}

void Install::NotifyDownloadComplete() {
  SetProgressState(kStateDownloadComplete);
  RecordStoreStatus(kStoreComplete);
}

void Install::UpdateDownloadProgress(double percent, std::uint64_t size, std::int32_t type) {
  SetProgressState(kStateDownloading);
  // Every call sets the state, but the window and the store get at most one update per throttle
  // interval across the whole process. The first call only sets the timestamp. When several
  // threads race, the compare-exchange lets only one of them through.
  const int64_t now = SteadyNowNs();
  int64_t last = g_last_progress_ns.load();
  if (last == 0) {
    g_last_progress_ns.compare_exchange_strong(last, now);
    return;
  }
  if (now - last < g_timing.progress_throttle_ms.load() * 1'000'000 ||
      !g_last_progress_ns.compare_exchange_strong(last, now)) {
    return;
  }
  // Overall bytes are this component's share from its percent plus the components already
  // finished. For example, with components of 100 and 300 bytes, the first done and the second at
  // 50%: (150 + 100) / 400 = 0.625.
  const double bytes = percent / 100.0 * static_cast<double>(size) + static_cast<double>(finished_bytes_);
  // A zero total gives 0 instead of dividing by zero.
  const double fraction = total_size_ == 0 ? 0.0 : bytes / static_cast<double>(total_size_);
  tool::ReportInstallStateToStore(settings_.store, kStoreActive, static_cast<float>(fraction),
                                  std::to_string(static_cast<uint64_t>(bytes)), std::to_string(total_size_),
                                  std::to_string(current_speed_.load()));
  // Kept as the download share that UpdateInstallProgress adds to the install part.
  download_percent_ = fraction * 100.0;
  InstallStatus status;
  status.state = kStateDownloading;
  status.component_type = type;
  // The window's percent is scaled by download_weight_, which leaves the rest of the bar to
  // installing. For example, with a weight of 0.5, a download at 62.5% shows as 31.25.
  status.percent = fraction * 100.0 * download_weight_;
  NotifyWindow(status);
}

// The watchdog, once per speed sample: a transfer without data for about
// half a minute is paused and resumed; the fourth time it is restarted.
//
// | sample | previous | effect                                              |
// |--------|----------|-----------------------------------------------------|
// | 0      | 0        | zero count +1; bonus +1.0 every 5th; past 30: nudge |
// | 0      | > 0      | zero count = 0                                      |
// | > 0    | any      | zero count = 0                                      |
// | nudge  |          | resumes +1; above 3: stop for a restart, else pause |
// |        |          | the transfer, hold it, resume it; zero count = 0    |
bool Install::SpeedBasedRetryStrategy(std::int64_t sample, DownloadWatch& watch) {
  // A sample counts as a stall only when it and the previous sample are both 0; any other sample
  // resets the count.
  if (sample == 0 && watch.previous_speed == 0) {
    ++watch.zero_samples;
    if (watch.zero_samples % kBonusEverySamples == 0) AddToBonus(watch.bonus, 1.0);
    if (watch.zero_samples > kStallSamplesBeforeNudge) {
      ++watch.resumes;
      // Past kNudgesBeforeRestart nudges the kit is stopped and restart_requested is set.
      // DownloadWithRetry then takes the resulting CANCELED for a stall and retries instead of
      // ending.
      if (watch.resumes > kNudgesBeforeRestart) {
        LogFormat("restart teemo")();
        watch.restart_requested = true;
        {
          std::lock_guard lock(downloader_mutex_);
          if (downloader_) downloader_->Stop();
        }
        watch.resumes = 0;
        watch.zero_samples = 0;
        watch.previous_speed = sample;
        return true;
      }
      LogFormat("resume teemo {} times")(watch.resumes);
      {
        std::lock_guard lock(downloader_mutex_);
        if (downloader_ && downloader_->GetState() == teemo::DownloadState::kRunning) downloader_->Pause();
      }
      // The lock is released during this sleep so Pause, Resume and StopOnCancel can still take
      // it. The sleep blocks the thread that delivers the kit's speed callback.
      std::this_thread::sleep_for(std::chrono::milliseconds(g_timing.watchdog_pause_ms.load()));
      {
        std::lock_guard lock(downloader_mutex_);
        if (downloader_) downloader_->Resume();
      }
      watch.zero_samples = 0;
    }
  } else {
    watch.zero_samples = 0;
  }
  watch.previous_speed = sample;
  return false;
}

void Install::OnTeemoProgress(std::int64_t total, std::int64_t downloaded, const data::Component& component,
                              DownloadWatch& watch) {
  // The state is read under the lock, and the lock is released before reporting, because
  // UpdateDownloadProgress reaches the window and the store.
  teemo::DownloadState state;
  {
    std::lock_guard lock(downloader_mutex_);
    state = downloader_ ? downloader_->GetState() : teemo::DownloadState::kIdle;
  }
  if (state == teemo::DownloadState::kRunning) {
    // An unknown total (0 or less) shows 0%.
    const double percent = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
    const double shown = ShownDownloadPercent(percent, watch.bonus.load(), watch.highest_shown.load());
    // Stored before reporting so the next callback's ShownDownloadPercent starts from it, even
    // when the throttle drops this report.
    watch.highest_shown = shown;
    UpdateDownloadProgress(shown, component.size, component.type);
  } else if (state == teemo::DownloadState::kPaused && pause_pending_.exchange(false)) {
    RecordStoreStatus(kStorePaused);
  }
}

// Up to kMaxDownloadAttempts kit attempts, with a pause after each failure. A file the kit reports
// as finished but that is empty or unreadable is deleted together with its resume state and
// retried with a new kit, at most kMaxEmptyDownloads times. Those retries count against empty_left
// only. Returns SUCCESSED, CANCELED, UNKNOWN_ERROR or the last failure.
teemo::Result Install::DownloadWithRetry(const std::filesystem::path& target, const data::Component& component) {
  // Fresh per component: a stall of one component says nothing of the next.
  DownloadWatch watch;
  const std::string target_text = target.string();
  // Host form of the path, used for the size check and the cleanup; when it cannot be converted,
  // FileSize reports nothing.
  const auto host = platform::ToHostPath(std::string_view(target_text));
  int32_t tries_left = kMaxDownloadAttempts;
  int32_t empty_left = kMaxEmptyDownloads;
  teemo::Result result = teemo::UNKNOWN_ERROR;
  while (tries_left > 0) {
    std::shared_future<teemo::Result> future;
    {
      // Started under the lock that the cancel's StopOnCancel takes, so a
      // cancel either finds this download or stops it from starting.
      std::lock_guard lock(downloader_mutex_);
      // Checked under the lock, so a cancel that has taken the lock first keeps this attempt from
      // starting.
      if (IsCancelled()) return teemo::CANCELED;
      // The maximum file size is capped at the largest int64 value so the cast cannot turn a huge
      // listed size negative.
      EnsureDownloader();
      // Never more than the list names: a server claiming more fails.
      downloader_->SetMaxFileSize(static_cast<int64_t>(
          std::min<uint64_t>(component.size, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
      // The callbacks capture component and watch by reference; this function waits on the future
      // before either can go out of scope.
      future = downloader_->Start(
          component.url, target_text, {},
          [this, &component, &watch](int64_t total, int64_t downloaded) {
            OnTeemoProgress(total, downloaded, component, watch);
          },
          [this, &watch](int64_t bytes) {
            current_speed_ = bytes;
            SpeedBasedRetryStrategy(bytes, watch);
          });
      // Published so StopOnCancel can wait for this download.
      download_future_ = future;
    }
    // Blocks outside the lock so Pause, Resume, the watchdog and StopOnCancel can take it
    // meanwhile.
    result = future.get();
    // The attempt number counts from 1: on the first pass tries_left equals kMaxDownloadAttempts,
    // so the log shows 1.
    LogFormat("download {} times, result {}\n")(kMaxDownloadAttempts + 1 - tries_left, static_cast<int32_t>(result));
    if (result != teemo::SUCCESSED) {
      // A CANCELED without a pending watchdog restart is the user's cancel and ends at once; one
      // the watchdog caused is retried.
      if (result == teemo::CANCELED && !watch.restart_requested.load()) return teemo::CANCELED;
      watch.restart_requested = false;
      {
        std::lock_guard lock(downloader_mutex_);
        if (downloader_) downloader_->Stop();
      }
      // The pause between attempts also serves as a cancel check.
      if (SleepUnlessCancelled(g_timing.retry_pause_ms.load())) return teemo::CANCELED;
      // A last attempt that the watchdog stopped is a stall, not a cancel:
      // handed on as 12 it would end the component as cancelled by the user.
      if (result == teemo::CANCELED) result = teemo::NETWORK_FAILED;
      --tries_left;
      continue;
    }
    const std::optional<uint64_t> size = FileSize(host);
    // Only a readable, non-empty file counts, even though the kit reported success.
    if (size && *size != 0) return teemo::SUCCESSED;
    LogFormat("teemo SUCCESSED but file empty (size={}), clean and retry: {}")(size ? static_cast<int64_t>(*size) : -1,
                                                                               component.name);
    RemoveFile(host);
    // The resume state goes with the file, so DownloadUnfinished does not take the deleted archive
    // for a resumable one.
    if (host) teemo::RemoveResumeState(*host);
    ReplaceDownloader();
    // For example, with a limit of 3, the third empty result returns without another wait.
    if (--empty_left == 0) {
      LogFormat("empty file retry exhausted ({} times), give up fast to avoid UI stuck at 0%")(kMaxEmptyDownloads);
      return teemo::UNKNOWN_ERROR;
    }
    if (SleepUnlessCancelled(g_timing.empty_retry_pause_ms.load())) return teemo::CANCELED;
  }
  // Reached when the attempts run out: it returns the last failure, with a watchdog stop already
  // turned into NETWORK_FAILED.
  return result;
}

std::int32_t Install::FallbackDownload(const WString& target, const data::Component& component,
                                       teemo::Result kit_result, std::int64_t t0_ns) {
  // Second try after the kit fails, through WinHTTP into the same target. Returns kInstOk,
  // kInstUserCancelled or kInstDownloadFailed, and makes the failure and cancel reports itself, so
  // the caller only passes the code on.
  ErrorReportInfo info;
  info.error_code = kInstDownloadFailed;
  LogFormat("curl download error, code: {} url: {}")(static_cast<int32_t>(kit_result), component.url);
  // Only a failed file-info fetch gets a HEAD probe, so the report carries libcurl's code and the
  // HTTP status for the URL.
  if (kit_result == teemo::FETCH_FILE_INFO_FAILED) {
    const auto [code, status] = ProbeUrl(component.url, CancelToken());
    info.error_message = component.url;
    info.error_message_1 = std::to_string(static_cast<int>(code));
    info.error_message_2 = std::to_string(status);
  }
  const auto host = platform::ToHostPath(WStringView(target));
  // Any partial file the kit left is deleted, so the WinHTTP download starts from an empty target.
  RemoveFile(host);
  web_client::WinHttpTimeouts timeouts;
  timeouts.connect_ms = kFallbackConnectTimeoutMs;
  timeouts.send_ms = kFallbackStallTimeoutMs;
  timeouts.receive_ms = kFallbackStallTimeoutMs;
  const HttpResult r = web_client::WinHttpGet(
      component.url, target,
      [this, &component](double percent) { UpdateDownloadProgress(percent, component.size, component.type); },
      timeouts, CancelToken(), component.size);
  // The cancel is checked before the result, so a cancel during the transfer is reported as a user
  // cancel even if WinHTTP also reported an error.
  if (IsCancelled()) {
    RemoveFile(host);
    ReportComponentDownloadEnd(component.name, component.type, component.size, 2, 0, kUserCancelMessage,
                               MsSince(t0_ns));
    return kInstUserCancelled;
  }
  // An HTTP status of 400 or above, or a transport error, fails. detail_code keeps the kit's
  // result, the WinHTTP error and the HTTP status.
  if (r.http_code >= 400 || r.error_code != 0) {
    info.detail_code = {static_cast<int32_t>(kit_result), r.error_code, r.http_code, 0};
    ReportError(info);
    LogFormat("winhttp download error, httpcode {}, errorcode {}")(r.http_code, r.error_code);
    ReportComponentDownloadEnd(component.name, component.type, component.size, -1, kInstDownloadFailed,
                               fmt::format("teemo={} winhttp_err={} http={}", static_cast<int32_t>(kit_result),
                                           r.error_code, r.http_code),
                               MsSince(t0_ns));
    return kInstDownloadFailed;
  }
  return kInstOk;
}

std::int32_t Install::DoDownload(const WString& target, const data::Component& component) {
  {
    std::unique_lock lock(command_mutex_);
    // Blocks while command_ is 1 (paused), unless cancelled. Resume notifies this condition.
    command_cond_.wait(lock, [this] { return command_ != 1 || IsCancelled(); });
    if (IsCancelled()) return kInstUserCancelled;
  }
  ReportComponentDownloadStart(component.name, component.type, component.size);
  const int64_t t0 = SteadyNowNs();
  const teemo::Result r = DownloadWithRetry(fs::path(platform::ToUtf8(target)), component);
  if (r == teemo::CANCELED) {
    ReportComponentDownloadEnd(component.name, component.type, component.size, 2, 0, kUserCancelMessage, MsSince(t0));
    return kInstUserCancelled;
  }
  // Any kit failure other than a cancel tries the WinHTTP fallback; the fallback makes its own
  // failure reports.
  if (r != teemo::SUCCESSED) {
    const std::int32_t fallback = FallbackDownload(target, component, r, t0);
    if (fallback != kInstOk) return fallback;
  }
  const auto host = platform::ToHostPath(WStringView(target));
  const std::optional<uint64_t> size = FileSize(host);
  // The file is checked again after either path, because the fallback succeeds on the HTTP status
  // alone. An empty or unreadable file fails and is deleted.
  if (!size || *size == 0) {
    // The largest uint64 value marks an unreadable size in the log and the report.
    const uint64_t shown_size = size ? *size : std::numeric_limits<uint64_t>::max();
    LogFormat("downloaded file is empty or inaccessible: {}, size={}")(component.name, shown_size);
    RemoveFile(host);
    ErrorReportInfo info;
    info.error_code = kInstDownloadFailed;
    info.error_message = component.url;
    info.error_message_1 = fmt::format("file_size={}", shown_size);
    ReportError(info);
    ReportComponentDownloadEnd(component.name, component.type, component.size, -1, kInstDownloadFailed,
                               fmt::format("empty_file size={}", shown_size), MsSince(t0));
    return kInstDownloadFailed;
  }
  // Status 0 with code 0 and no message reports a successful end.
  ReportComponentDownloadEnd(component.name, component.type, component.size, 0, 0, std::string(), MsSince(t0));
  return kInstOk;
}

// ---------------------------------------------------------------------------
// The task: Main, its stages and the component list.

namespace {

constexpr char kStoreInstallingStatus[] = "Installing";
constexpr std::int32_t kStageDownload = 1;
constexpr char kOemCounterSource[] = "qiv";
// Experiment id reported when the list carries none, or an empty one.
constexpr char kNoExperiment[] = "Empty";

// Kinds the list keeps, and whether a reduced machine keeps them.
struct KeptKind {
  std::int32_t kind;
  bool on_reduced_machine;
};
// | kind | kept | on a reduced machine (condition 2) |
// |------|------|------------------------------------|
// | 13   | yes  | no                                 |
// | 14   | yes  | yes                                |
// | 16   | yes  | yes                                |
// | 100  | yes  | yes                                |
// | else | no   | no                                 |
constexpr std::array<KeptKind, 4> kKeptKinds = {{{ComponentKind::kKnowledgebase, false},
                                                  {ComponentKind::kSkyvane, true},
                                                  {ComponentKind::kPelrinAgent, true},
                                                  {ComponentKind::kProductAlias, true}}};

// Compares byte by byte after tolower, so an MD5 in upper case matches the same digest in lower
// case.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Runs `action` when the scope ends, however it ends.
template <typename F>
class ScopeExit {
 public:
  // The action runs in the destructor, so it must not throw.
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F action_;
};

}  // namespace

// Removes every kind not in kKeptKinds. When the device condition is kReducedCapability, it also
// removes the kept kinds not marked for such machines. For example, a kind 13 component stays on
// an ordinary machine but is removed on a reduced one.
void FilterComponents(std::vector<data::Component>& components, std::int32_t device_condition) {
  std::erase_if(components, [device_condition](const data::Component& component) {
    for (const KeptKind& kept : kKeptKinds) {
      // Returning true erases the component.
      if (kept.kind == component.type) return device_condition == kReducedCapability && !kept.on_reduced_machine;
    }
    return true;
  });
}

void SortComponentsBySize(std::vector<data::Component>& components) {
  // Smallest first; stable_sort keeps the list's order among equal sizes.
  std::stable_sort(components.begin(), components.end(),
                   [](const data::Component& a, const data::Component& b) { return a.size < b.size; });
}

// Loops while AcquireNamedMutex returns true, which here means the mark is not this run's: either
// the call failed (failure is set) or the mutex already existed. A false return leaves this run
// holding the mark. Each kind of wait is logged once, and the function returns false only on a
// cancel.
bool Install::TakeInstallingMutex(const std::string& name) {
  bool waited = false;
  bool failure_logged = false;
  platform::WinError failure = platform::ERROR_SUCCESS;
  while (AcquireNamedMutex(name, true, &failure)) {
    if (failure != platform::ERROR_SUCCESS) {
      // Download-only runs of other channels pass the start-up's check and
      // rely on this mark alone: a mark that cannot be made now (a guard
      // held a long while on a loaded machine) may hide a running install,
      // so the run keeps trying, as long as it is not cancelled.
      if (!failure_logged) {
        LogFormat("the running-install mark {} cannot be made (error {}); trying again")(name, failure);
        failure_logged = true;
      }
    } else {
      // A create that found the mutex keeps a handle; holding it would keep
      // the other run's mark alive after that run ended.
      ReleaseNamedMutex(name, true);
      if (!waited) {
        LogFormat("another install is running ({}); waiting for it to end")(name);
        waited = true;
      }
    }
    // Sleeps kInstallingMutexPollMs between tries; a cancel ends the wait, and Main then ends the
    // task as cancelled.
    if (SleepUnlessCancelled(kInstallingMutexPollMs)) {
      LogFormat("cancelled while waiting for the running install")();
      return false;
    }
  }
  if (waited) LogFormat("the other install ended; this one goes on")();
  return true;
}

std::int32_t Install::Main() {
  const std::string mutex_name = tool::InstallingMutexName();
  if (!TakeInstallingMutex(mutex_name)) {
    StoreExitCode(kInstUserCancelled);
    NotifyCancel();
    return kInstUserCancelled;
  }
  // Released however Main returns, including the self-update and error returns below.
  ScopeExit release([&mutex_name] { ReleaseNamedMutex(mutex_name, true); });

  // A value means the self update decided the run: its code becomes the task's result, and none of
  // the stages run.
  if (const std::optional<std::int32_t> handed = HandleSelfUpdate()) {
    StoreExitCode(*handed);
    // The self update told the window what it needed (state 13 or 14, or
    // the child's own message); the task still ends in a final state, or the
    // window's exit would wait its whole limit for it and report 103. Handed
    // over, this task's work was given up (cancelled); the lost singleton
    // is a failure.
    SetFinalState(*handed == kInstHandedOver ? kStateCancelled : kStateError);
    return *handed;
  }
  NotifyStart();
  std::int32_t result = kInstOk;
  switch (run_.install_action) {
    case DownloadAndInstall:
      // Only the parallel path sets the weight here; the other paths leave download_weight_ as it
      // was.
      download_weight_ = kParallelDownloadWeight;
      result = DownloadAndInstallParallel();
      break;
    case DownloadOnly:
      result = DownloadStage();
      break;
    case InstallOnly:
      result = InstallStage();
      break;
    default:
      // Nothing ran: reporting success would tell the caller a product is
      // installed that is not.
      LogFormat("unknown install action {}")(run_.install_action);
      result = kInstUnknownInstallAction;
      StoreExitCode(result);
      NotifyError(result, "Install::Main");
      return result;
  }
  // A failed or cancelled stage has already sent its own error or cancel notice.
  if (result == kInstOk) NotifyComplete();
  return result;
}

std::optional<std::int32_t> Install::HandleSelfUpdate() {
  return impl::HandleSelfUpdate(self_update_, notify_, child_ready(), CancelToken());
}

// For an SDK run the OEM cache is tried first, and any list obtained is written back to it. A
// failed cache write is logged, and the list is still used.
std::optional<data::ClientUpdateInfo> Install::GetClientUpdateInfo() {
  const bool sdk_run = !run_.sdk_product.empty();
  std::optional<data::ClientUpdateInfo> info;
  if (sdk_run) info = oem::OemTable().Get(run_.channel_id);
  if (!info) info = tool::RequestClientUpdateInfo(run_.channel_id, CancelToken());
  if (sdk_run && info) {
    try {
      oem::OemTable().Set(run_.channel_id, *info);
    } catch (const std::exception& e) {
      LogFormat("oem cache not written: {}")(e.what());
    }
  }
  return info;
}

bool Install::RequestCompInfo() {
  // The list is loaded only once: any later call returns true as soon as components_ holds
  // components.
  if (!components_.empty()) return true;
  std::optional<data::ClientUpdateInfo> info;
  // The state the stage set before calling picks the source: download start fetches the list,
  // install start only reads the OEM cache for an SDK run, and any other state loads nothing and
  // returns false.
  switch (state_.load()) {
    case kStateDownloadStart:
      info = GetClientUpdateInfo();
      break;
    case kStateInstallStart:
      // The install-only stage installs what a download-only run fetched,
      // never a list of its own.
      if (!run_.sdk_product.empty()) {
        info = oem::OemTable().Get(run_.channel_id);
        if (info) used_oem_cache_ = true;
      }
      break;
    default:
      break;
  }
  if (!info) return false;
  const std::string exp = info->exp_id && !info->exp_id->empty() ? *info->exp_id : kNoExperiment;
  StoreComponentListFacts(info->version, exp);
  std::vector<data::Component> components = info->components;
  // A full install keeps every kind; otherwise the list is filtered by the device condition.
  if (!run_.full_install) FilterComponents(components, ReadDeviceCondition());
  if (components.empty()) {
    // Going on would write the post-install registry of an install that
    // installed nothing.
    LogFormat("no component to install")();
    return false;
  }
  SortComponentsBySize(components);
  components_ = std::move(components);
  // total_size_ is the denominator of the store's download fraction.
  total_size_ = 0;
  for (const data::Component& component : components_) total_size_ += component.size;
  return true;
}

void Install::SendStopDownloadQuery() {
  QueryStopDownload query;
  query.channel_id = run_.channel_id;
  // A cancel of the task ends the wait for the answer at once.
  auto answer = ipc::IpcQuerier::Query<nlohmann::json>(ipc::ClientType::kPelrinInstallerDownloader, ipc::kQueryStopDownload,
                                                       query, kStopDownloadQueryTimeoutMs, true, false, CancelToken());
  // Waits for the answer or the timeout; the answer itself is not read.
  answer.wait();
}

void Install::EnsureComponentDir() {
  const auto host = platform::ToHostPath(WStringView(step_config_.layout.component_dir));
  std::error_code ec;
  if (host) fs::create_directories(*host, ec);
  // A folder that cannot be created is only logged, and the stage goes on.
  if (!host || ec) LogFormat("cannot create the component folder {}")(WideToUtf8(step_config_.layout.component_dir));
}

WString Install::ArchivePath(const data::Component& component) const {
  WString path = step_config_.layout.component_dir;
  // A backslash is added only when one is missing; for example C:\c with component a gives
  // C:\c\a.7z.
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  return path + Utf8ToWide(component.name + ".7z");
}

// Valid means a safe name, a non-empty file and an MD5 equal to the list's, ignoring case. For a
// safe name size_out gets the file size, so callers can tell an existing but invalid file from a
// missing one.
bool Install::ArchiveValid(const data::Component& component, std::optional<uint64_t>* size_out) {
  if (!data::IsSafeComponentName(component.name)) return false;
  const WString path = ArchivePath(component);
  const std::optional<uint64_t> size = FileSize(platform::ToHostPath(WStringView(path)));
  if (size_out != nullptr) *size_out = size;
  return size && *size != 0 && EqualsIgnoringCase(FileMd5Hex(path), component.md5);
}

// An unsafe name, or a path that cannot be converted, does not count as an unfinished download.
bool Install::DownloadUnfinished(const data::Component& component) const {
  if (!data::IsSafeComponentName(component.name)) return false;
  const auto host = platform::ToHostPath(WStringView(ArchivePath(component)));
  return host && teemo::LoadResumeState(*host).has_value();
}

// True only when every archive is present and valid; an empty list gives true. A partial download
// with a resume state is left to be resumed. An existing file that fails the check is deleted so
// it is downloaded again.
bool Install::CheckComponentCache() {
  bool all_valid = true;
  for (const data::Component& component : components_) {
    if (DownloadUnfinished(component)) {
      LogFormat("{} download unfinished, resume it")(component.name + ".7z");
      all_valid = false;
      continue;
    }
    std::optional<uint64_t> size;
    if (ArchiveValid(component, &size)) {
      LogFormat("{} already download md5 {}")(component.name + ".7z", component.md5);
      continue;
    }
    all_valid = false;
    if (size) RemoveFile(platform::ToHostPath(WStringView(ArchivePath(component))));
  }
  return all_valid;
}

std::int32_t Install::ReportMd5Mismatch(const data::Component& component, const std::string& prefix) {
  const WString path = ArchivePath(component);
  const std::string local_md5 = FileMd5Hex(path);
  LogFormat("{}compare md5 fail, local md5 {}, expect md5 {}")(prefix, local_md5, component.md5);
  const std::optional<uint64_t> size = FileSize(platform::ToHostPath(WStringView(path)));
  ErrorReportInfo info;
  info.error_code = kInstMd5Mismatch;
  // detail_code holds whether the size could be read (1 or 0) and the size, or -1 when it could
  // not.
  info.detail_code = {size ? 1 : 0, size ? static_cast<int32_t>(*size) : -1, 0, 0};
  info.error_message = component.url;
  info.error_message_1 = local_md5;
  ReportError(info);
  return kInstMd5Mismatch;
}

std::int32_t Install::DownloadStage() {
  NotifyDownloadStart();
  const std::int32_t result = DownloadStageImpl();
  StoreExitCode(result);
  ReportDownloadComplete(result, MsSince(download_start_ns_), std::string());
  if (result == kInstOk) {
    LogFormat("download success")();
    NotifyDownloadComplete();
    return kInstOk;
  }
  // Any failure or cancel of the download stage rolls back the registry before the window is told.
  RollbackRegistry();
  if (result == kInstUserCancelled) {
    NotifyCancel();
  } else {
    NotifyError(result, "Install::DownloadStage");
  }
  return result;
}

std::int32_t Install::DownloadStageImpl() {
  if (!RequestCompInfo()) {
    // A cancel during the request ends the stage as a cancel, not as a
    // missing list.
    if (IsCancelled()) {
      LogFormat("request compinfo cancelled")();
      return kInstUserCancelled;
    }
    LogFormat("request compinfo fail")();
    return kInstComponentInfoFailed;
  }
  step_config_ = ReadComponentStepConfig();
  EnsureComponentDir();
  ReportDownloadStart();
  LogFormat("request compinfo success")();
  // When every archive is already cached and valid, there is nothing to download, and the stage
  // succeeds.
  if (CheckComponentCache()) return kInstOk;
  const std::int32_t result = Download();
  LogFormat("download result {}")(result);
  return result;
}

std::int32_t Install::InstallStage() {
  NotifyInstallStart();
  const std::int32_t result = InstallStageImpl();
  StoreExitCode(result);
  ReportInstallComplete(result, MsSince(install_start_ns_), std::string());
  if (result == kInstOk) {
    NotifyInstallEnd();
    return kInstOk;
  }
  NotifyError(result, "Install::InstallStage");
  return result;
}

std::int32_t Install::InstallStageImpl() {
  if (!RequestCompInfo()) {
    LogFormat("request compinfo fail")();
    return kInstComponentInfoFailed;
  }
  step_config_ = ReadComponentStepConfig();
  // The archives were left by another run: nothing is extracted or started
  // that does not match the list.
  for (const data::Component& component : components_) {
    // The first invalid archive ends the stage with kInstMd5Mismatch, before any registry step
    // runs.
    if (!ArchiveValid(component)) return ReportMd5Mismatch(component, std::string());
  }
  const PassLog log{"", std::source_location::current()};
  if (const std::int32_t prepared = PrepareComponentInstall(log); prepared != kInstOk) return prepared;
  // ProductFolderAfterSetup is passed as a function, so the folder is read only after the
  // product's Setup has run.
  const std::int32_t installed = InstallComps(step_config_, ProductFolderAfterSetup);
  if (installed != kInstOk) {
    LogFormat("install comps fail {}")(installed);
    return installed;
  }
  LogFormat("install comps success")();
  return FinishInstall(log);
}

std::int32_t Install::PrepareComponentInstall(const PassLog& log) {
  if (!SetPreRegistry()) {
    log("set pre registery fail");
    return kInstRegistryFailed;
  }
  // Registry pre-steps run before the unzip tool is released; a failure of either ends the install
  // with its own code.
  log("set pre registery success");
  if (!ReleaseUnzipTool()) {
    log("release 7za fail");
    return kInstUnzipToolFailed;
  }
  return kInstOk;
}

std::int32_t Install::FinishInstall(const PassLog& log) {
  if (!SetKivoralRegisteryPost()) {
    log("set post registery fail");
    return kInstRegistryFailed;
  }
  log("set post registery success");
  ApplyLinksAndProtocol();
  SetSettingValues();
  // Only an install-only run takes the list from the cache.
  if (used_oem_cache_) oem::OemTable().Delete(run_.channel_id);
  tool::OemCounterRecorder::Instance().Record(kOemCounterSource);
  return kInstOk;
}

// The bar is the download share plus the install share. installed_count_ is capped at the count
// and fraction is clamped to 0..1. For example, with weight 0.5, a download at 100% and 4
// components, 1 installed and the current one half done: 50 + (1.5 / 4) × 50 = 68.75. With a count
// of 0 the whole install share counts.
void Install::UpdateInstallProgress(std::int32_t type, double fraction) {
  const double download_part = download_weight_ * download_percent_.load();
  double install_part = (1.0 - download_weight_) * 100.0;
  const std::uint64_t count = component_count_.load();
  if (count != 0) {
    const double done =
        static_cast<double>(std::min(installed_count_.load(), count)) + std::clamp(fraction, 0.0, 1.0);
    install_part = std::min(static_cast<double>(count), done) / static_cast<double>(count) * install_part;
  }
  NotifyInstallPercent(type, std::min(100.0, download_part + install_part));
}

void Install::NotifyInstallPercent(std::int32_t type, double percent) {
  // The task thread and the install thread both report install progress;
  // computed a moment apart they could arrive out of order and move the bar
  // back.
  std::lock_guard lock(install_progress_mutex_);
  // highest_install_percent_ only grows, and only under the lock, so a later but smaller value
  // does not move the bar back.
  highest_install_percent_ = std::max(highest_install_percent_, percent);
  InstallStatus status;
  status.state = kStateInstalling;
  status.component_type = type;
  status.percent = highest_install_percent_;
  NotifyWindow(status);
}

// ---------------------------------------------------------------------------
// The download loops.

std::int32_t Install::FetchComponentArchive(const data::Component& component, const DownloadPassVoice& voice,
                                            bool& reused) {
  // reused tells the parallel caller that the archive was already there and nothing was
  // downloaded.
  reused = false;
  component_download_start_ns_ = SteadyNowNs();
  if (voice.reports_stage) ReportInstallerStage(kStageDownload, true, component.type, 0, 0);
  voice.log("start download {}", component.name);
  std::optional<uint64_t> size;
  // A resumable partial download is neither checked nor deleted; DoDownload resumes it.
  if (DownloadUnfinished(component)) {
    voice.log("download unfinished, resume: {}", component.name);
  } else if (ArchiveValid(component, &size)) {
    voice.log("cached file valid, skip download: {}", component.name);
    UpdateDownloadProgress(100.0, component.size, component.type);
    // The reused archive's bytes are counted as finished, so later progress fractions include
    // them.
    finished_bytes_ += component.size;
    if (voice.reports_stage) {
      ReportInstallerStage(kStageDownload, false, component.type, MsSince(component_download_start_ns_), 0);
    }
    reused = true;
    return kInstOk;
  }
  // size holds a value only when ArchiveValid found an existing file that failed the check; that
  // file is deleted before downloading again.
  if (size) {
    voice.log("cached file invalid (size={}), re-download: {}", static_cast<int64_t>(*size), component.name);
    RemoveFile(platform::ToHostPath(WStringView(ArchivePath(component))));
  }
  const std::int32_t result = DoDownload(ArchivePath(component), component);
  if (result == kInstUserCancelled) return result;
  if (result != kInstOk) {
    voice.log("download component failed: {}, err={}", component.name, result);
    return result;
  }
  // After the download the MD5 is checked against the list; a mismatch is reported and its code
  // returned.
  if (!ArchiveValid(component)) return ReportMd5Mismatch(component, std::string(voice.log.prefix));
  finished_bytes_ += component.size;
  if (voice.reports_stage) {
    ReportInstallerStage(kStageDownload, false, component.type, MsSince(component_download_start_ns_), 0);
  }
  voice.log("download success {}", component.name);
  return kInstOk;
}

std::int32_t Install::Download() {
  const DownloadPassVoice voice{{"", std::source_location::current()}};
  // Sequential: the first component that fails ends the loop with its code, and the current
  // component is cleared only on success.
  for (const data::Component& component : components_) {
    StoreCurrentComponent(component.name);
    bool reused = false;
    const std::int32_t result = FetchComponentArchive(component, voice, reused);
    if (result != kInstOk) return result;
  }
  StoreCurrentComponent(std::string());
  RecordStoreStatusActive();
  return kInstOk;
}

std::int32_t Install::DownloadForParallel() {
  {
    // The kit is made under the same mutex as every other kit access.
    std::lock_guard lock(downloader_mutex_);
    EnsureDownloader();
  }
  const DownloadPassVoice voice{{"[parallel] ", std::source_location::current()}, true};
  for (std::uint64_t i = 0; i < components_.size(); ++i) {
    const data::Component& component = components_[i];
    bool reused = false;
    const std::int32_t result = FetchComponentArchive(component, voice, reused);
    if (result != kInstOk) return result;
    // Pushed with its list index, which the install thread reports to the store as its position.
    install_queue_.Push({component, i});
    // The stop check runs only after a component that was really downloaded.
    if (!reused && ParallelStopping()) {
      LogFormat("[parallel] download thread: should_stop detected after component, exiting")();
      // Without an install failure only a cancel stops: that must not end
      // on the success path.
      const std::int32_t install_error = install_error_.load();
      // For example, a Setup failure on the install thread makes this return that failure rather
      // than a cancel.
      return install_error != kInstOk ? install_error : kInstUserCancelled;
    }
  }
  RecordStoreStatusActive();
  return kInstOk;
}

// ---------------------------------------------------------------------------
// The parallel mode.

std::int32_t Install::DownloadAndInstallParallel() {
  const int64_t t0 = SteadyNowNs();
  ScopeExit perf([t0] { LogFormat("[PERF] DownloadAndInstallParallel total cost={}ms")(MsSince(t0)); });
  const char* caller = "Install::DownloadAndInstallParallel";

  NotifyDownloadStart();
  if (!RequestCompInfo()) {
    // A cancel during the request ends the download as a cancel: no error
    // reaches the window or the store.
    const bool cancelled = IsCancelled();
    const std::int32_t result = cancelled ? kInstUserCancelled : kInstComponentInfoFailed;
    if (cancelled) {
      LogFormat("request compinfo cancelled")();
    } else {
      LogFormat("request compinfo fail")();
    }
    StoreExitCode(result);
    ReportDownloadComplete(result, MsSince(download_start_ns_), std::string());
    RollbackRegistry();
    if (cancelled) {
      NotifyCancel();
    } else {
      NotifyError(result, caller, false);
    }
    return result;
  }
  step_config_ = ReadComponentStepConfig();
  EnsureComponentDir();
  ReportDownloadStart();
  LogFormat("request compinfo success")();
  // An SDK run first asks a download-only installer to stop, and waits for the answer or the
  // timeout before downloading.
  if (!run_.sdk_product.empty()) SendStopDownloadQuery();

  if (const std::int32_t prepared = PrepareComponentInstall({"", std::source_location::current()});
      prepared != kInstOk) {
    StoreExitCode(prepared);
    ReportDownloadComplete(prepared, MsSince(download_start_ns_), std::string());
    NotifyError(prepared, caller, true);
    return prepared;
  }

  install_start_ns_ = SteadyNowNs();
  ReportInstallStart();
  SetProgressState(kStateInstallStart);
  {
    InstallStatus status;
    status.state = kStateInstallStart;
    NotifyWindow(status);
  }
  // Set before the install thread starts, because UpdateInstallProgress divides by it.
  component_count_ = components_.size();
  // Whatever ends the install thread early, the downloads must stop and
  // the install must not look cancelled (FinishParallel reads it so).
  const auto install_thread_failed = [this] {
    install_error_ = kInstSetupFailed;
    failure_stop_ = true;
    install_queue_.MarkStop();
  };
  // If the post fails the thread never runs; install_thread_failed then makes the download loop
  // stop at its next check.
  if (!install_runner_.Post("install thread", [this, install_thread_failed](const base::CancellationToken&) {
        try {
          InstallThreadFunc();
        } catch (...) {
          install_thread_failed();
          throw;  // the runner logs it
        }
      })) {
    install_thread_failed();
  }

  std::int32_t result = kInstOk;
  // When every archive is cached, each component is queued at once, in list order, without
  // downloading.
  if (CheckComponentCache()) {
    for (std::uint64_t i = 0; i < components_.size(); ++i) install_queue_.Push({components_[i], i});
  } else {
    result = DownloadForParallel();
  }
  LogFormat("[PERF] download all components cost={}ms")(MsSince(t0));
  StoreExitCode(result);
  ReportDownloadComplete(result, MsSince(download_start_ns_), std::string());
  return FinishParallel(result);
}

std::int32_t Install::FinishParallel(std::int32_t download_result) {
  const char* caller = "Install::DownloadAndInstallParallel";
  const std::uint64_t count = components_.size();
  // A download failure stops the queue and the install thread. On success the queue is told no
  // more downloads come, so the thread can run it dry and exit.
  if (download_result != kInstOk) {
    failure_stop_ = true;
    install_queue_.MarkStop();
  } else {
    install_queue_.MarkDownloadsDone();
    download_finished_ = true;
    download_percent_ = 100.0;
    NotifyDownloadComplete();
    // The full download share plus the installed fraction; for example, weight 0.5 with 2 of 4
    // components installed gives 50 + 25 = 75.
    NotifyInstallPercent(ComponentKind::kProduct,
                         download_weight_ * 100.0 +
                             (1.0 - download_weight_) * 100.0 *
                                 (count == 0 ? 1.0
                                             : static_cast<double>(installed_count_.load()) / static_cast<double>(count)));
  }
  // Joined before install_error_ and installed_count_ are read, because the install thread writes
  // them.
  install_runner_.Join();

  // A cancel during the install phase leaves components uninstalled without
  // any failure code: that is a cancelled install, not a finished one.
  if (download_result == kInstOk && install_error_.load() == kInstOk && installed_count_.load() < count) {
    LogFormat("install cancelled after {} of {} components")(installed_count_.load(), count);
    download_result = kInstUserCancelled;
    StoreExitCode(download_result);
  }
  const std::int32_t install_error = install_error_.load();
  // In the report an install error takes precedence over the download result.
  ReportInstallComplete(install_error != kInstOk ? install_error : download_result, MsSince(install_start_ns_),
                        std::string());
  if (download_result != kInstOk) {
    RollbackRegistry();
    if (download_result == kInstUserCancelled) {
      NotifyCancel();
    } else {
      NotifyError(download_result, caller, false);
    }
    return download_result;
  }
  if (install_error != kInstOk) {
    StoreExitCode(install_error);
    NotifyError(install_error, caller, true);
    return install_error;
  }
  // The registry post-steps run only once every component is installed.
  NotifyInstallEnd();
  const std::int32_t finished = FinishInstall({"", std::source_location::current()});
  if (finished != kInstOk) {
    StoreExitCode(finished);
    NotifyError(finished, caller, true);
  }
  return finished;
}

void Install::InstallThreadFunc() {
  LogFormat("[parallel] install thread started")();
  ComponentPassVoice voice;
  voice.log = {"[parallel] ", std::source_location::current()};
  voice.step_lines_in_pass = true;
  // The folder is read only once a Setup has run, as ProductFolderAfterSetup requires.
  voice.product_folder = ProductFolderAfterSetup;
  while (true) {
    // An empty result ends the thread.
    const std::optional<InstallQueueItem> item = install_queue_.Pop();
    if (!item) {
      LogFormat("[parallel] install thread: no more tasks, exiting")();
      break;
    }
    const data::Component& component = item->component;
    StoreCurrentComponent(component.name);
    // Install progress and store status are reported only once all downloads have finished; until
    // then the download owns the bar.
    voice.announce = [this, &item, &component] {
      if (!download_finished_.load()) return;
      SetProgressState(kStateInstalling);
      // The store gets the component's list index and the list size as strings.
      RecordStoreStatus(kStoreInstallingStatus, std::to_string(item->index), std::to_string(components_.size()));
      UpdateInstallProgress(component.type, 0.0);
    };
    voice.on_progress = [this, &component](double fraction) {
      if (download_finished_.load()) UpdateInstallProgress(component.type, fraction);
    };
    const std::int32_t err = RunComponentPipeline(step_config_, component, voice);
    if (err != kInstOk) {
      // A Setup ended by a cancel is the cancel, not a failed install.
      if (!IsCancelled()) install_error_ = err;
      failure_stop_ = true;
      LogFormat("[parallel] install thread: error occurred, stopping")();
      break;
    }
    LogFormat("[PERF] install component {} cost={}ms")(component.name, MsSince(component_install_start_ns_));
    // Counted only on success; FinishParallel compares the count with the list size to detect a
    // cancel.
    ++installed_count_;
    if (download_finished_.load()) UpdateInstallProgress(component.type, 0.0);
    if (ParallelStopping()) {
      LogFormat("[parallel] install thread: should_stop detected after component, exiting")();
      break;
    }
  }
  StoreCurrentComponent(std::string());
  LogFormat("[parallel] install thread ended")();
}

// True after a failure on either thread, or after a cancel.
bool Install::ParallelStopping() const { return failure_stop_.load() || IsCancelled(); }

// Tells the store the download is full: fraction 1, and total_size_ as both the done and the total
// bytes.
void Install::RecordStoreStatusActive() {
  tool::ReportInstallStateToStore(settings_.store, kStoreActive, 1.0f, std::to_string(total_size_),
                                  std::to_string(total_size_), std::to_string(current_speed_.load()));
}

}  // namespace impl

#include "impl/install.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "base/logger.h"
#include "impl/task_reports.h"
#include "platform/paths.h"
#include "platform/wide.h"
#include "teemo/resume_state.h"
#include "tool/store_status.h"
#include "web_client/tls_trust.h"
#include "web_client/winhttp_client.h"

namespace impl {
namespace fs = std::filesystem;
namespace {

constexpr char kStoreInit[] = "INIT";
constexpr char kStorePaused[] = "paused";
constexpr char kStoreComplete[] = "complete";
constexpr char kStoreActive[] = "active";
constexpr char kUserCancelMessage[] = "user_cancel";
// The fallback download keeps the kit's limits.
constexpr int32_t kFallbackConnectTimeoutMs = static_cast<int32_t>(teemo::kConnectTimeoutMs);
constexpr int32_t kFallbackStallTimeoutMs = static_cast<int32_t>(teemo::kStallTimeoutMs);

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

int32_t MsSince(int64_t t0_ns) {
  return static_cast<int32_t>((SteadyNowNs() - t0_ns) / 1'000'000);
}

void AddToBonus(std::atomic<double>& bonus, double step) {
  double seen = bonus.load();
  while (!bonus.compare_exchange_weak(seen, seen + step)) {
  }
}

// Size of the file behind a Windows path; nothing when it cannot be read.
std::optional<uint64_t> FileSize(const std::optional<fs::path>& host) {
  if (!host) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(*host, ec);
  if (ec) return std::nullopt;
  return size;
}

void RemoveFile(const std::optional<fs::path>& host) {
  if (!host) return;
  std::error_code ec;
  fs::remove(*host, ec);
}

// A HEAD request for the error report: libcurl's result code and the HTTP
// status. The peer is verified as everywhere.
std::pair<CURLcode, long> ProbeUrl(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {CURLE_FAILED_INIT, 0};
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(teemo::kConnectTimeoutMs));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(teemo::kStallTimeoutMs));
  web_client::ApplyCurlTrust(easy);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return {code, status};
}

}  // namespace

double ShownDownloadPercent(double percent, double bonus, double highest_shown) {
  const double with_bonus = bonus + percent;
  const double candidate = with_bonus > kBonusCeilingPercent ? percent : with_bonus;
  // The bar never goes back: once the bonus had to be dropped, the highest
  // value shown holds until the true percent passes it.
  return std::max(highest_shown, candidate);
}

void SetDownloadTimingForTesting(int64_t retry_pause_ms, int64_t empty_retry_pause_ms, int64_t watchdog_pause_ms,
                                 int64_t progress_throttle_ms) {
  g_timing.retry_pause_ms = retry_pause_ms > 0 ? retry_pause_ms : kRetryPauseMs;
  g_timing.empty_retry_pause_ms = empty_retry_pause_ms > 0 ? empty_retry_pause_ms : kEmptyRetryPauseMs;
  g_timing.watchdog_pause_ms = watchdog_pause_ms > 0 ? watchdog_pause_ms : kWatchdogPauseMs;
  g_timing.progress_throttle_ms = progress_throttle_ms > 0 ? progress_throttle_ms : kProgressThrottleMs;
}

Install::Install(std::weak_ptr<IInstallNotify> notify, TaskSettings settings)
    : InstallImpl(std::move(notify), std::move(settings)) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

Install::~Install() = default;

// The install stages are not part of this task yet.
std::int32_t Install::Main() { return kInstOk; }

void Install::Cancel() {
  {
    std::lock_guard lock(command_mutex_);
    command_ = 2;
  }
  command_cond_.notify_all();
  cancel_flag_ = true;
  std::shared_future<teemo::Result> running;
  {
    std::lock_guard lock(downloader_mutex_);
    if (downloader_ && downloader_->GetState() != teemo::DownloadState::kIdle) downloader_->Stop();
    running = download_future_;
  }
  if (running.valid()) running.wait();
}

void Install::Pause() {
  {
    std::lock_guard lock(command_mutex_);
    command_ = 1;
  }
  std::lock_guard lock(downloader_mutex_);
  if (downloader_ && downloader_->GetState() == teemo::DownloadState::kRunning) {
    downloader_->Pause();
    pause_pending_ = true;
  }
}

void Install::Resume() {
  {
    std::lock_guard lock(command_mutex_);
    command_ = 0;
  }
  command_cond_.notify_all();
  std::lock_guard lock(downloader_mutex_);
  if (downloader_ && downloader_->GetState() == teemo::DownloadState::kPaused) downloader_->Resume();
}

bool Install::Cancelled() const {
  std::lock_guard lock(command_mutex_);
  return command_ == 2;
}

bool Install::SleepUnlessCancelled(int64_t ms) {
  std::unique_lock lock(command_mutex_);
  return command_cond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return command_ == 2; });
}

void Install::EnsureDownloader() {
  if (!downloader_) downloader_ = std::make_unique<teemo::Teemo>();
  if (downloader_->GetState() != teemo::DownloadState::kIdle) return;
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) downloader_->SetThreadNum(1);
  else if (n <= teemo::kMaxThreads) downloader_->SetThreadNum(n);
}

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
  download_start_ns_ = SteadyNowNs();
  ReportRequestStart();
}

void Install::NotifyDownloadComplete() {
  SetProgressState(kStateDownloadComplete);
  RecordStoreStatus(kStoreComplete);
}

void Install::UpdateDownloadProgress(double percent, std::uint64_t size, std::int32_t type) {
  SetProgressState(kStateDownloading);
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
  const double bytes = percent / 100.0 * static_cast<double>(size) + static_cast<double>(finished_bytes_);
  const double fraction = total_size_ == 0 ? 0.0 : bytes / static_cast<double>(total_size_);
  tool::ReportInstallStateToStore(settings_.store, kStoreActive, static_cast<float>(fraction),
                                  std::to_string(static_cast<uint64_t>(bytes)), std::to_string(total_size_),
                                  std::to_string(current_speed_.load()));
  download_percent_ = fraction * 100.0;
  InstallStatus status;
  status.state = kStateDownloading;
  status.component_type = type;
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
  if (sample == 0 && watch.previous_speed == 0) {
    ++watch.zero_samples;
    if (watch.zero_samples % kBonusEverySamples == 0) AddToBonus(watch.bonus, 1.0);
    if (watch.zero_samples > kStallSamplesBeforeNudge) {
      ++watch.resumes;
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
  teemo::DownloadState state;
  {
    std::lock_guard lock(downloader_mutex_);
    state = downloader_ ? downloader_->GetState() : teemo::DownloadState::kIdle;
  }
  if (state == teemo::DownloadState::kRunning) {
    const double percent = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
    const double shown = ShownDownloadPercent(percent, watch.bonus.load(), watch.highest_shown.load());
    watch.highest_shown = shown;
    UpdateDownloadProgress(shown, component.size, component.type);
  } else if (state == teemo::DownloadState::kPaused && pause_pending_.exchange(false)) {
    RecordStoreStatus(kStorePaused);
  }
}

teemo::Result Install::DownloadWithRetry(const std::filesystem::path& target, const data::Component& component) {
  // Fresh per component: a stall of one component says nothing of the next.
  DownloadWatch watch;
  const std::string target_text = target.string();
  const auto host = platform::ToHostPath(std::string_view(target_text));
  int32_t tries_left = kMaxDownloadAttempts;
  int32_t empty_left = kMaxEmptyDownloads;
  teemo::Result result = teemo::UNKNOWN_ERROR;
  while (tries_left > 0) {
    std::shared_future<teemo::Result> future;
    {
      // Started under the lock that Cancel takes after setting the command,
      // so a cancel either finds this download or stops it from starting.
      std::lock_guard lock(downloader_mutex_);
      if (Cancelled()) return teemo::CANCELED;
      EnsureDownloader();
      future = downloader_->Start(
          component.url, target_text, {},
          [this, &component, &watch](int64_t total, int64_t downloaded) {
            OnTeemoProgress(total, downloaded, component, watch);
          },
          [this, &watch](int64_t bytes) {
            current_speed_ = bytes;
            SpeedBasedRetryStrategy(bytes, watch);
          });
      download_future_ = future;
    }
    result = future.get();
    LogFormat("download {} times, result {}\n")(kMaxDownloadAttempts + 1 - tries_left, static_cast<int32_t>(result));
    if (result != teemo::SUCCESSED) {
      if (result == teemo::CANCELED && !watch.restart_requested.load()) return teemo::CANCELED;
      watch.restart_requested = false;
      {
        std::lock_guard lock(downloader_mutex_);
        if (downloader_) downloader_->Stop();
      }
      if (SleepUnlessCancelled(g_timing.retry_pause_ms.load())) return teemo::CANCELED;
      // A last attempt that the watchdog stopped is a stall, not a cancel:
      // handed on as 12 it would end the component as cancelled by the user.
      if (result == teemo::CANCELED) result = teemo::NETWORK_FAILED;
      --tries_left;
      continue;
    }
    const std::optional<uint64_t> size = FileSize(host);
    if (size && *size != 0) return teemo::SUCCESSED;
    LogFormat("teemo SUCCESSED but file empty (size={}), clean and retry: {}")(size ? static_cast<int64_t>(*size) : -1,
                                                                               component.name);
    RemoveFile(host);
    if (host) teemo::RemoveResumeState(*host);
    ReplaceDownloader();
    if (--empty_left == 0) {
      LogFormat("empty file retry exhausted ({} times), give up fast to avoid UI stuck at 0%")(kMaxEmptyDownloads);
      return teemo::UNKNOWN_ERROR;
    }
    if (SleepUnlessCancelled(g_timing.empty_retry_pause_ms.load())) return teemo::CANCELED;
  }
  return result;
}

std::int32_t Install::FallbackDownload(const WString& target, const data::Component& component,
                                       teemo::Result kit_result, std::int64_t t0_ns) {
  ErrorReportInfo info;
  info.error_code = kInstDownloadFailed;
  LogFormat("curl download error, code: {} url: {}")(static_cast<int32_t>(kit_result), component.url);
  if (kit_result == teemo::FETCH_FILE_INFO_FAILED) {
    const auto [code, status] = ProbeUrl(component.url);
    info.error_message = component.url;
    info.error_message_1 = std::to_string(static_cast<int>(code));
    info.error_message_2 = std::to_string(status);
  }
  const auto host = platform::ToHostPath(WStringView(target));
  RemoveFile(host);
  web_client::WinHttpTimeouts timeouts;
  timeouts.connect_ms = kFallbackConnectTimeoutMs;
  timeouts.send_ms = kFallbackStallTimeoutMs;
  timeouts.receive_ms = kFallbackStallTimeoutMs;
  const HttpResult r = web_client::WinHttpGet(
      component.url, target,
      [this, &component](double percent) { UpdateDownloadProgress(percent, component.size, component.type); },
      timeouts, &cancel_flag_);
  if (Cancelled()) {
    RemoveFile(host);
    ReportComponentDownloadEnd(component.name, component.type, component.size, 2, 0, kUserCancelMessage,
                               MsSince(t0_ns));
    return kInstUserCancelled;
  }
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
    command_cond_.wait(lock, [this] { return command_ != 1; });
    if (command_ == 2) return kInstUserCancelled;
  }
  ReportComponentDownloadStart(component.name, component.type, component.size);
  const int64_t t0 = SteadyNowNs();
  const teemo::Result r = DownloadWithRetry(fs::path(platform::ToUtf8(target)), component);
  if (r == teemo::CANCELED) {
    ReportComponentDownloadEnd(component.name, component.type, component.size, 2, 0, kUserCancelMessage, MsSince(t0));
    return kInstUserCancelled;
  }
  if (r != teemo::SUCCESSED) {
    const std::int32_t fallback = FallbackDownload(target, component, r, t0);
    if (fallback != kInstOk) return fallback;
  }
  const auto host = platform::ToHostPath(WStringView(target));
  const std::optional<uint64_t> size = FileSize(host);
  if (!size || *size == 0) {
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
  ReportComponentDownloadEnd(component.name, component.type, component.size, 0, 0, std::string(), MsSince(t0));
  return kInstOk;
}

}  // namespace impl

/*
 * Implements the reporter's three paths. An event is held before Init, queued to a one-thread pool
 * until the first queued event has reached the SDK, and otherwise handed over on the caller's
 * thread. mutex_ guards the state that picks the path, and the SDK is always called outside it.
 * Each path ends in Deliver, which writes the optional debug trace and then calls the SDK. The
 * debug switch and the trace file are settled on the first trace and forgotten only by
 * ResetForTesting.
 */
#include "kivoral_report/reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/exe_path.h"
#include "base/install_layout.h"
#include "base/install_paths.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "platform/known_folders.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "report/virelo_client.h"

namespace kivoral_report {
namespace {

constexpr Virelo::RequestPriority kReportPriority = Virelo::kPriorityNormal;

// The report log file, opened on the first trace of the process (and again
// after a test's ResetForTesting); -1 when it could not be.
struct ReportLogFile {
  std::mutex mutex;
  bool opened = false;  // the opening was tried: fd is its outcome
  int fd = -1;
};

// Opens <temp>\Velmora\Pelrin\logs\virelo_report\<program>.log for
// appending, in a folder only this user can change, refusing a link or a
// file of another owner (the trace holds device ids and the Wi-Fi name).
int OpenReportLogFile() {
  WString folder = platform::GetTempPath();
  for (const char16_t* part : {base::kMakerFolderName, base::kProductTempFolderName, u"logs", u"virelo_report"}) {
    folder = base::JoinPath(folder, part);
  }
  // The file is opened only inside a folder that EnsurePrivateFolder accepted; otherwise no trace
  // file is written.
  if (!platform::EnsurePrivateFolder(folder)) return -1;
  const auto host = platform::ToHostPath(base::JoinPath(folder, GetExeStem() + u".log"));
  if (!host) return -1;
  const int fd = platform::OpenRegularNoFollow(*host, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  // The type and owner are checked on the open descriptor, not the path, so a file swapped in
  // after the open cannot pass the check.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ReportLogFile& LogFile() {
  static auto* const file = new ReportLogFile();  // used until exit
  return *file;
}

// Read on the first trace: -1 not yet, else 0 or 1.
std::atomic<int> g_debug_switch{-1};

bool DebugSwitchOn() {
  int on = g_debug_switch.load();
  // Two threads may both see -1 and both read the switch; they store the same 0 or 1, so the race
  // is harmless.
  if (on < 0) {
    on = MultiInst::Instance().IsVireloDebugEnabled() ? 1 : 0;
    g_debug_switch.store(on);
  }
  return on == 1;
}

std::string LocalTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second, e.g. 1234567 ms since the epoch gives 567.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_mon counts from 0, so March 7th, 14:05:09.042 prints as "03-07 14:05:09.042".
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, static_cast<int>(millis));
}

}  // namespace

ThreadPool::ThreadPool() {
  // Failing to start throws, which Init catches to fall back to direct delivery.
  if (!worker_.Post("reporter worker", [this](const base::CancellationToken&) { WorkerLoop(); })) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "reporter worker not started");
  }
}

ThreadPool::~ThreadPool() {
  {
    // stop_ is set under the lock so the worker's wait predicate cannot miss it between its check
    // and its sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  task_ready_.notify_all();
  worker_.Join();
}

void ThreadPool::Enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  task_ready_.notify_one();
}

void ThreadPool::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      task_ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // The loop returns only once the queue is empty, so tasks queued before the stop still run;
      // this is how the destructor drains.
      if (tasks_.empty()) return;  // stopping, and nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs outside the lock, so Enqueue never waits for an SDK call.
    task();
  }
}

Reporter& Reporter::GetInstance() {
  static Reporter* const instance = new Reporter();  // used until exit, also by late threads
  return *instance;
}

void Reporter::Init(const VireloConfig& config, const ReportParams& common_params, const ParamGetters& getters) {
  VireloClient::InitSDK(config);
  VireloClient::set_common_params(common_params);
  VireloClient::set_common_param_getters(getters);
  std::unique_ptr<ThreadPool> pool;
  // A failed start leaves pool null, and every later Report then takes the direct path.
  try {
    pool = std::make_unique<ThreadPool>();
  } catch (const std::system_error& e) {
    // Without a worker every event is handed over on its caller's thread.
    LogFormat("reporter worker not started ({}); reporting directly")(e.what());
  }
  std::unique_ptr<ThreadPool> previous;
  std::vector<std::pair<std::string, ReportParams>> held;
  {
    std::lock_guard lock(mutex_);
    // initialised_ is set and held_ taken in one locked step, so a concurrent Report is either
    // among the held events or comes after them.
    initialised_ = true;
    held.swap(held_);
    if (pool != nullptr) {
      for (auto& [event, params] : held) {
        // The held events are queued while the lock is still held, so they precede any event a
        // later Report queues.
        pool->Enqueue([this, event = std::move(event), params = std::move(params)] {
          if (before_queued_report_) before_queued_report_();
          Deliver(event, params);
          first_report_done_ = true;
        });
      }
      // Cleared so the direct loop below does not deliver the queued events a second time.
      held.clear();
    }
    // The previous pool is kept aside and destroyed outside the lock, since its destructor waits
    // for its queue to drain.
    previous = std::move(pool_);
    pool_ = std::move(pool);
  }
  for (const auto& [event, params] : held) Deliver(event, params);
  // `previous` is destroyed outside the lock: it drains into the SDK first.
}

void Reporter::Report(const std::string& event, const ReportParams& params) {
  {
    std::lock_guard lock(mutex_);
    // After Shutdown without Init, nothing is held any more; the event goes straight to the SDK.
    if (!initialised_ && !shut_down_) {
      held_.emplace_back(event, params);
      return;
    }
    // first_report_done_ is set by the worker after its first delivery, or by StopQueueing; from
    // then on events go direct.
    if (pool_ != nullptr && !first_report_done_) {
      pool_->Enqueue([this, event, params] {
        if (before_queued_report_) before_queued_report_();
        Deliver(event, params);
        first_report_done_ = true;
      });
      return;
    }
  }
  Deliver(event, params);
}

void Reporter::Shutdown() {
  std::unique_ptr<ThreadPool> pool;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    // Once the pool is out of pool_, concurrent Reports go direct while pool.reset() below drains
    // the worker.
    pool = std::move(pool_);
    shut_down_ = true;
    dropped = held_.size();
    held_.clear();
  }
  if (dropped != 0) LogFormat("reporter shut down before it was started: {} events dropped")(dropped);
  pool.reset();
}

void Reporter::StopQueueing() {
  std::lock_guard lock(mutex_);
  first_report_done_ = true;
}

void Reporter::SetBeforeQueuedReportForTesting(std::function<void()> hook) { before_queued_report_ = std::move(hook); }

void Reporter::ResetForTesting() {
  Shutdown();
  {
    std::lock_guard lock(mutex_);
    initialised_ = false;
    shut_down_ = false;
    first_report_done_ = false;
  }
  before_queued_report_ = nullptr;
  g_debug_switch = -1;
  ReportLogFile& file = LogFile();
  std::lock_guard lock(file.mutex);
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  file.opened = false;
}

void Reporter::Deliver(const std::string& event, const ReportParams& params) {
  WriteReportLog(event, params);
  VireloClient::Report(event, params, kReportPriority);
}

void WriteReportLog(const std::string& event, const ReportParams& params) {
  if (!DebugSwitchOn()) return;
  std::string json_text;
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : params) object[key] = value;
    // Invalid UTF-8 in a value shows as U+FFFD; the SDK gets the map as given.
    json_text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    json_text = "UNKNOWN";
  }
  const std::string message = fmt::format("[VireloReportLog][Event]{}, [Param]{}", event, json_text);
  std::fprintf(stderr, "%s\n", message.c_str());
  LogFormat("{}")(message);
  // Windows' text mode ends each line with CR LF.
  const std::string line = LocalTimestamp() + " " + message + "\r\n";
  ReportLogFile& file = LogFile();
  std::lock_guard lock(file.mutex);
  // Opening is tried once; a failure keeps fd at -1 and is not retried until ResetForTesting.
  if (!file.opened) {
    file.fd = OpenReportLogFile();
    file.opened = true;
  }
  if (file.fd < 0) return;
  (void)!::write(file.fd, line.data(), line.size());
}

}  // namespace kivoral_report

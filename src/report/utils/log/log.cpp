/*
 * Turns log sites' records into lines of the SDK's log file through one lazily created Logger. Log
 * stamps each record with the local time and queues it under mutex_. A detached writer task swaps
 * the queue out, formats each record with FormatLogLine and appends it, moving the file to ".bak"
 * once it passes kLogRotateBytes. Tear-down, at process exit or from tests, sets
 * g_logger_destroyed, which stops Log and LogLine from taking lines. The writer then drains the
 * queue, writes an "End..." line, closes the file and sets finished_, for which TearDown waits at
 * most kExitWaitMs.
 */
#include "report/utils/log/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/exe_path.h"
#include "base/logger.h"
#include "base/task_runner.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "report/utils/vireloutils.h"

namespace Virelo {

// Set by the first TearDown; cleared again only by ResetForTesting.
std::atomic<bool> g_logger_destroyed{false};

namespace {

// Indexed by level: 0 and 1 both print as Info, and FormatLogLine maps any level outside 0..3 to
// 3, Error.
constexpr const char* kLevelNames[] = {"Info", "Info", "Warn", "Error"};
constexpr std::size_t kHeaderBufferBytes = 512;
constexpr std::size_t kMessageReserveChars = 512;
constexpr auto kWriterWakeEvery = std::chrono::seconds(1);

std::mutex g_instance_mutex;
std::atomic<Logger*> g_instance{nullptr};
// Empty outside tests; DefaultLogPath then uses the executable's folder.
std::filesystem::path g_folder_for_testing;
// Loggers a test replaced (ResetForTesting).
std::vector<Logger*>& RetiredLoggers() {
  // Allocated and never freed, so it outlives static destruction at exit.
  static auto* retired = new std::vector<Logger*>();
  return *retired;
}

std::string Cut(std::string_view text) {
  // Keeps at most kLogMaxLocationChars bytes; a shorter text is copied whole.
  return std::string(text.substr(0, std::min(text.size(), kLogMaxLocationChars)));
}

std::filesystem::path DefaultLogPath() {
  if (!g_folder_for_testing.empty()) return g_folder_for_testing / kLogFileName;
  WString exe = GetExePath();
  const std::size_t slash = exe.rfind(u'\\');
  // An executable path without a backslash gives an empty path, and the writer then opens no file.
  if (slash == WString::npos) return {};
  exe.resize(slash);
  exe += u"\\";
  exe += platform::FromUtf8(kLogFileName);
  // A folder that cannot be turned into a host path also gives an empty path.
  return platform::ToHostPath(WStringView(exe)).value_or(std::filesystem::path());
}

void Rotate(const std::filesystem::path& path) {
  std::error_code ec;
  // Errors land in ec and are dropped; the caller goes on either way.
  if (!std::filesystem::exists(path, ec)) return;
  std::filesystem::path backup = path;
  backup += ".bak";
  // Only one backup is kept: an earlier .bak is removed first.
  std::filesystem::remove(backup, ec);
  std::filesystem::rename(path, backup, ec);
}

std::uint64_t FileSize(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // 0 when the size cannot be read, so the final rotation check does not fire.
  return ec ? 0 : size;
}

void StampNow(LogRecord& record) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  record.year = local.tm_year + 1900;
  record.month = local.tm_mon + 1;
  record.day = local.tm_mday;
  record.hour = local.tm_hour;
  record.minute = local.tm_min;
  record.second = local.tm_sec;
  // Milliseconds of the same clock reading as the seconds above, e.g. an epoch count ending in
  // ...1234 ms gives 234.
  record.millisecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
}

}  // namespace

// The kernel thread id from the gettid system call, not a std::thread::id.
std::int32_t CurrentThreadId() { return static_cast<std::int32_t>(::syscall(SYS_gettid)); }

std::string FormatLogLine(const LogRecord& r) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d:%03d", r.year, r.month, r.day, r.hour, r.minute,
                r.second, r.millisecond);
  const std::size_t slash = r.source_file.find_last_of("\\/");
  const std::string file = slash == std::string::npos ? r.source_file : r.source_file.substr(slash + 1);
  // e.g. a level of 5 or -1 prints as Error.
  const int level = r.level >= 0 && r.level <= 3 ? r.level : 3;
  char header[kHeaderBufferBytes];
  // snprintf cuts a header longer than the buffer; the SDK's own names never
  // come near it.
  std::snprintf(header, sizeof header, " [tid=%d][%s][%s:%s@:%d] ", r.thread_id, kLevelNames[level], file.c_str(),
                r.function.c_str(), r.line);
  // A message may carry outside text (exception texts, event codes): it must
  // not be able to split the line.
  const std::string message = EscapeControlCharacters(report::Utf16ToUtf8(r.message.data(),
                                                                          static_cast<std::int64_t>(r.message.size())));
  return std::string(stamp) + header + message;
}

Logger& Logger::Instance() {
  // Fast path without the lock once a logger is published; the acquire pairs with the release
  // store below, so callers see a started logger.
  Logger* logger = g_instance.load(std::memory_order_acquire);
  if (logger != nullptr) return *logger;
  std::lock_guard lock(g_instance_mutex);
  // Checked again under the lock, so two racing first calls create only one logger.
  logger = g_instance.load(std::memory_order_relaxed);
  if (logger == nullptr) {
    // Never freed: the detached writer may still use it while the process
    // exits.
    logger = new Logger();
    // Started, and its path fixed, before it is published.
    logger->Start();
    g_instance.store(logger, std::memory_order_release);
    // The static initializer runs once per process, so the exit handler is registered once even
    // when tests create later loggers; at exit it tears down whichever logger is current then.
    static const bool exit_handler = [] {
      std::atexit([] {
        if (Logger* current = g_instance.load(std::memory_order_acquire)) current->TearDown();
      });
      return true;
    }();
    (void)exit_handler;
  }
  return *logger;
}

bool Logger::Exists() { return g_instance.load(std::memory_order_acquire) != nullptr; }

void Logger::SetFolderForTesting(const std::filesystem::path& folder) { g_folder_for_testing = folder; }

void Logger::TearDownForTesting() {
  if (Exists()) Instance().TearDown();
}

bool Logger::ResetForTesting() {
  std::lock_guard lock(g_instance_mutex);
  if (Logger* logger = g_instance.load(std::memory_order_relaxed)) {
    logger->TearDown();
    // The writer sets finished_ under mutex_, so it is waited for under the same lock.
    std::unique_lock writer(logger->mutex_);
    if (!logger->finished_cv_.wait_for(writer, std::chrono::milliseconds(kExitWaitMs),
                                       [logger] { return logger->finished_; })) {
      // The logger stays published and torn down, and the test folder and the destroyed flag are
      // kept.
      return false;
    }
    RetiredLoggers().push_back(logger);
    g_instance.store(nullptr, std::memory_order_release);
  }
  g_folder_for_testing.clear();
  // Cleared last, so that the next line creates a new logger.
  g_logger_destroyed.store(false);
  return true;
}

void Logger::Start() {
  path_ = DefaultLogPath();
  // Detached: the writer may still drain the queue while the process exits.
  (void)base::DetachedTasks().Post("sdk log writer", [this](const base::CancellationToken&) { WriterLoop(); });
  // Log applies no level filter, so this line is queued whatever the minimum level.
  Log(kLogVerbose, __FILE__, "Virelo::Logger::Start", __LINE__, CurrentThreadId(), u"Start...");
}

void Logger::Log(std::int32_t level, std::string_view source_file, std::string_view function, std::int32_t line,
                 std::int32_t thread_id, WString message) {
  // After tear-down the record is dropped before any work is done.
  if (g_logger_destroyed.load()) return;
  LogRecord record;
  record.level = level;
  record.source_file = Cut(source_file);
  record.function = Cut(function);
  record.line = line;
  record.thread_id = thread_id;
  record.message = std::move(message);
  StampNow(record);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(record));
  }
  // Notified after the lock is released, so the woken writer does not block on it.
  wake_.notify_one();
}

void Logger::TearDown() {
  // Only the first call wakes the writer and waits; later calls return at once, without waiting
  // for finished_.
  if (g_logger_destroyed.exchange(true)) return;
  wake_.notify_all();
  std::unique_lock lock(mutex_);
  // A timeout returns silently; the writer may go on writing after that.
  finished_cv_.wait_for(lock, std::chrono::milliseconds(kExitWaitMs), [this] { return finished_; });
}

void Logger::WriterLoop() {
  std::unique_ptr<platform::RegularFileStream> out;
  const auto open_log = [&](std::ios::openmode mode) {
    out = std::make_unique<platform::RegularFileStream>(path_, std::ios::binary | std::ios::out | mode);
    if (!out->is_open()) out.reset();
  };
  // With an empty path no file is opened, and write_line drops every line.
  if (!path_.empty()) open_log(std::ios::app);
  auto write_line = [&out](const std::string& line) {
    if (!out) return;
    *out << line << "\r\n";
    out->flush();
  };
  for (;;) {
    std::deque<LogRecord> batch;
    {
      std::unique_lock lock(mutex_);
      while (queue_.empty() && !g_logger_destroyed.load()) wake_.wait_for(lock, kWriterWakeEvery);
      // Swapping empties queue_ under the lock; formatting and file writes then run without it, so
      // Log never waits for the disk.
      batch.swap(queue_);
    }
    for (const LogRecord& record : batch) write_line(FormatLogLine(record));
    // The batch taken in the same pass as the tear-down is written before leaving.
    if (g_logger_destroyed.load()) break;
    if (out) {
      out->flush();
      const auto position = out->tellp();
      // tellp gives -1 on a failed stream, which the position > 0 test skips; e.g. a file at
      // 8388609 bytes is closed, moved to .bak and reopened empty.
      if (position > 0 && static_cast<std::uint64_t>(position) > kLogRotateBytes) {
        out.reset();
        Rotate(path_);
        open_log(std::ios::trunc);
      }
    }
  }
  {
    // Lines queued between the last swap and the tear-down.
    std::deque<LogRecord> rest;
    {
      std::lock_guard lock(mutex_);
      rest.swap(queue_);
    }
    for (const LogRecord& record : rest) write_line(FormatLogLine(record));
  }
  LogRecord end;
  StampNow(end);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03d End...", end.year, end.month, end.day, end.hour,
                end.minute, end.second, end.millisecond);
  write_line(text);
  out.reset();
  // The end line may push the file past the limit; it is then moved aside here, since the loop no
  // longer checks.
  if (FileSize(path_) > kLogRotateBytes) Rotate(path_);
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_, so a waiter cannot miss it between its check and its wait.
    finished_ = true;
  }
  finished_cv_.notify_all();
}

LogLine::LogLine(std::int32_t level, const char* source_file, const char* function, std::int32_t line)
    : level_(level),
      source_file_(source_file),
      function_(function),
      line_(line),
      thread_id_(CurrentThreadId()) {
  // No buffer is reserved when the line will not be logged.
  if (!Silent()) message_.reserve(kMessageReserveChars);
}

LogLine::~LogLine() {
  // The level is checked only when the line ends, so the message is still built for a level below
  // the minimum.
  if (Silent() || level_ < report::g_virelo_min_log_level.load()) return;
  // Null names become empty strings; the first line handed over creates the Logger and its file.
  Logger::Instance().Log(level_, source_file_ ? source_file_ : "", function_ ? function_ : "", line_, thread_id_,
                         std::move(message_));
}

bool LogLine::Silent() { return report::g_virelo_log_off.load() || g_logger_destroyed.load(); }

LogLine& LogLine::operator<<(const char* utf8) {
  // A null pointer adds nothing.
  if (Silent() || utf8 == nullptr) return *this;
  // -1 converts up to the terminating zero.
  message_ += report::Utf8ToUtf16(utf8, -1);
  return *this;
}

LogLine& LogLine::operator<<(const std::string& utf8) { return *this << std::string_view(utf8); }

LogLine& LogLine::operator<<(std::string_view utf8) {
  if (Silent()) return *this;
  message_ += report::Utf8ToUtf16(utf8.data(), static_cast<std::int64_t>(utf8.size()));
  return *this;
}

LogLine& LogLine::operator<<(std::int64_t value) {
  if (Silent()) return *this;
  message_ += platform::FromUtf8(std::to_string(value));
  return *this;
}

LogLine& LogLine::operator<<(std::uint64_t value) {
  if (Silent()) return *this;
  message_ += platform::FromUtf8(std::to_string(value));
  return *this;
}

}  // namespace Virelo

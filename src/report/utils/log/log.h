#pragma once
// The analytics SDK's own diagnostic log, apart from the installer's log:
// "virelo_report.log" beside the running program, moved aside to
// "virelo_report.log.bak" once it passes 8 MiB.
//
// A log site builds one line with a LogLine (usually through VIRELO_LOG):
//     VIRELO_LOG(Virelo::kLogError, "RequestStorage::Init") << "db init error:" << what;
// The line is handed to the Logger when it ends, and only while the log is
// on (report::g_virelo_log_off clear, level at least
// report::g_virelo_min_log_level); the Logger, and so the file, comes into
// being with the first line handed over, so with the log off no file is
// ever created.
//
// Threading: any thread may log at any time; Log only queues the record
// under a mutex. One writer thread owns the file and does all formatting
// and file work. The Logger is never freed: at process exit it stops
// taking lines, and the writer writes what is queued, the end line, and
// closes the file (exit waits for that, at most kExitWaitMs).
// Failures: a file that cannot be opened or written loses lines silently;
// the SDK is never affected.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/wide.h"
#include "report/virelo_config.h"

namespace Virelo {

inline constexpr std::uint64_t kLogRotateBytes = 8388608;  // 8 MiB
inline constexpr const char kLogFileName[] = "virelo_report.log";
inline constexpr std::size_t kLogMaxLocationChars = 259;

// One queued line.
struct LogRecord {
  std::int32_t level = 0;
  std::string source_file;  // at most kLogMaxLocationChars
  std::string function;     // at most kLogMaxLocationChars
  std::int32_t line = 0;
  std::int32_t thread_id = 0;
  WString message;
  // Local time of the call.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

class Logger {
 public:
  // How long process exit waits for the writer to finish the file.
  static constexpr int kExitWaitMs = 2000;

  // The one logger; the first call creates and starts it. Thread-safe.
  static Logger& Instance();
  // True once Instance() has run in this process.
  static bool Exists();

  // Queues one record stamped with the current local time; never touches
  // the file. Does nothing after the tear-down at exit.
  void Log(std::int32_t level, std::string_view source_file, std::string_view function, std::int32_t line,
           std::int32_t thread_id, WString message);

  const std::filesystem::path& path() const { return path_; }

  // Tests: the folder of the log file in place of the program's folder;
  // call before the first line is logged.
  static void SetFolderForTesting(const std::filesystem::path& folder);
  // Tests: marks the logger destroyed and waits (at most kExitWaitMs) for
  // the writer to write its end line and close the file, as exit does.
  static void TearDownForTesting();
  // Tests: tears the logger down as exit does and, once its writer has
  // closed the file, forgets it and the test folder, so that the next line
  // starts a new logger as in a new process (the old one stays allocated,
  // as every logger does). False when the writer did not finish within
  // kExitWaitMs: the logger then stays torn down.
  [[nodiscard]] static bool ResetForTesting();

 private:
  Logger() = default;
  void Start();
  void WriterLoop();
  void TearDown();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_cv_;
  std::deque<LogRecord> queue_;
  bool finished_ = false;
};

// True once the logger was torn down at exit.
extern std::atomic<bool> g_logger_destroyed;

// The formatted line of a record, without the line end.
std::string FormatLogLine(const LogRecord& record);

// One line being built at a log site; handed to the Logger when it ends.
class LogLine {
 public:
  LogLine(std::int32_t level, const char* source_file, const char* function, std::int32_t line);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  LogLine& operator<<(const char* utf8);
  LogLine& operator<<(const std::string& utf8);
  LogLine& operator<<(std::string_view utf8);
  LogLine& operator<<(std::int64_t value);
  LogLine& operator<<(std::int32_t value) { return *this << static_cast<std::int64_t>(value); }
  LogLine& operator<<(std::uint32_t value) { return *this << static_cast<std::int64_t>(value); }
  LogLine& operator<<(std::uint64_t value);

 private:
  static bool Silent();

  std::int32_t level_;
  const char* source_file_;
  const char* function_;
  std::int32_t line_;
  std::int32_t thread_id_;
  WString message_;
};

// The thread id printed in log lines.
std::int32_t CurrentThreadId();

}  // namespace Virelo

#define VIRELO_LOG(level, function) ::Virelo::LogLine((level), __FILE__, (function), __LINE__)

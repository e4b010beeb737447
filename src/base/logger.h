#pragma once
// The process-wide asynchronous file logger.
//
// A call site logs one line as
//     LogFormat("copied {} of {} bytes")(done, total);
// The line is formatted on the calling thread, appended to an in-memory queue
// and written to <temp>\Velmora\Pelrin\<name>.log by one writer thread, in
// batches of ten lines or more, every ten seconds or at Stop. Each batch
// goes to the file in one write, so a written line has left the process.
//
// Threading: Log may be called from any thread at any time and never throws;
// Start and Stop are called by one thread (start-up and shut-down). Lines of
// one thread keep their order. A line logged while Stop runs may be lost.
// Lifecycle: idle -> running (Start) -> stopped (Stop); it cannot be started
// again. A process that exits while the logger runs still writes its queue
// and the end banner, from the destructor of the one instance; a process
// that is about to end otherwise (a crash) has its lines written by Flush.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ios>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/wide.h"

// Text arguments of a log call: line feeds, carriage returns and the other
// C0 control characters come out escaped ("\n", "\r", "\t", "\x1B"), so text
// from outside the program can neither split a line, forge another one nor
// reach a terminal as a control sequence. The format text itself is the
// program's own and is written as it is.
inline bool HasControlCharacter(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

inline std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

// "[MM-DD hh:mm:ss.mmm] " in local time, the opening of every line and banner.
std::string LogTimePrefix();

// The bare name of the function that `pretty_name` (a function name as the
// compiler reports it in a source location) describes: no return type, class,
// namespace, parameters or template arguments; "operator ()" for a lambda.
// The view points into `pretty_name` or into a literal.
std::string_view BareFunctionName(const char* pretty_name);

// The opening "[MM-DD hh:mm:ss.mmm] [tid.pid][function]: " of a line, kept
// from one line to the next: within one second, one thread id and one call
// site only the three digits of the milliseconds change, so most lines cost
// a copy instead of a time-zone conversion and two number conversions.
// Owns its text; one instance per thread (the logger keeps one in each
// calling thread), never shared. Trivially destructible, so a thread_local
// instance costs no guard on each use.
class LogLinePrefix {
 public:
  // Appends the opening for a line logged at `ms_since_epoch` (system clock,
  // shown in the process's local time) by `thread_id` from the function that
  // `pretty_name` names (a source location's function name: a literal, so
  // its address identifies the call site). The text is exactly what building
  // it afresh gives, whatever came before; a prefix too long to keep is built
  // afresh each time. Throws only std::bad_alloc.
  void AppendTo(fmt::memory_buffer& line, int64_t ms_since_epoch, uint32_t thread_id,
                const char* pretty_name);

 private:
  static constexpr size_t kCapacity = 160;
  int64_t second_ = INT64_MIN;     // the second `date_` shows
  uint32_t thread_id_ = 0;
  const char* pretty_name_ = nullptr;  // identifies the call site `text_` names
  size_t date_size_ = 0;
  size_t size_ = 0;                // 0: `text_` is not built for the keys above
  char date_[16] = {};             // "MM-DD hh:mm:ss" of `second_`
  char text_[kCapacity] = {};
};

class Logger {
 public:
  static Logger& Instance();

  // Opens the log file and starts the writer thread. Only the first call of
  // the process does anything. `mode` is added to out | binary (start-up
  // passes std::ios::app). A folder or file that cannot be made leaves the
  // logger running without a file. Throws std::system_error only when the
  // writer thread cannot be created.
  void Start(std::string_view name, std::ios_base::openmode mode);

  // Queues the end banner, writes everything queued and closes the file.
  // Harmless when the logger never started or already stopped.
  void Stop();

  // Has the writer thread write every line queued so far, batch or not, and
  // waits until it has or until `deadline`. True once they are in the file
  // (or there is no file to write them to); false at the deadline and when
  // the logger does not run. Any thread but the writer's; the logger keeps
  // running.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  // Tests only: stops the logger and lets the next Start open a log again,
  // as in a new process. No other thread may start or stop it meanwhile.
  void ResetForTesting();

  // Formats one line and queues it. Does nothing, not even formatting, when
  // the logger is not running. A format text that does not suit the
  // arguments is logged as its raw text with the formatting error.
  template <typename... Args>
  void Log(std::string_view format, const std::source_location& location, uint32_t thread_id,
           const Args&... args) noexcept {
    if (!running_.load(std::memory_order_relaxed)) return;
    fmt::memory_buffer line;
    const size_t message_at = BeginLine(line, location, thread_id);
    try {
      FormatMessage(line, format, std::index_sequence_for<Args...>{}, args...);
    } catch (const std::exception& e) {
      FormatFailed(line, message_at, format, e.what());
    } catch (...) {
      FormatFailed(line, message_at, format, "unknown error");
    }
    Enqueue(line);
  }

  // The id that lines of the calling thread carry (the kernel's thread id).
  static uint32_t CurrentThreadId() noexcept;

  // Windows path of the log file; empty before Start.
  const WString& log_path() const { return log_path_; }

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;

  // Pointers other than text print as addresses. Text goes to the formatter
  // as a plain string view (its fast path): the text itself when it has no
  // control character, else its escaped copy, kept in `escaped`.
  template <typename T>
  static decltype(auto) LogArgument(const T& v, std::string& escaped) {
    using D = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<D> &&
                  !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>) {
      return static_cast<const void*>(v);
    } else if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) throw fmt::format_error("string pointer is null");
      return EscapedText(std::string_view(v), escaped);
    } else if constexpr (std::is_array_v<D> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
      return EscapedText(std::string_view(v), escaped);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return EscapedText(std::string_view(v), escaped);
    } else {
      return (v);
    }
  }
  static std::string_view EscapedText(std::string_view text, std::string& escaped) {
    if (!HasControlCharacter(text)) return text;
    escaped = EscapeControlCharacters(text);
    return escaped;
  }
  // Formats the message; the escaped copies of text arguments live until
  // the formatting is done. Throws what the formatter throws.
  template <typename... Args, size_t... I>
  static void FormatMessage(fmt::memory_buffer& line, std::string_view format,
                            std::index_sequence<I...>, const Args&... args) {
    std::string escaped[sizeof...(Args) + 1];
    fmt::vformat_to(fmt::appender(line), fmt::string_view(format.data(), format.size()),
                    fmt::make_format_args(LogArgument(args, escaped[I])...));
  }

  // Writes the prefix "[time] [tid.pid][function]: " into `line` and returns
  // where the message starts.
  static size_t BeginLine(fmt::memory_buffer& line, const std::source_location& location,
                          uint32_t thread_id) noexcept;
  static void FormatFailed(fmt::memory_buffer& line, size_t message_at, std::string_view format,
                           const char* what) noexcept;
  void Enqueue(const fmt::memory_buffer& line) noexcept;
  void WriteRaw(std::string_view text) noexcept;
  // Queues `entry` and returns whether the writer must be woken now.
  bool Push(std::string_view entry, bool always_wake) noexcept;
  void WriterLoop();

  // A piece of the queue: entries stored back to back exactly as they go to
  // the file, each followed by its line feed. Blocks are allocated and their
  // pages touched outside the queue lock; under the lock they are only linked
  // and filled.
  struct Block {
    Block* next = nullptr;
    size_t capacity = 0;
    size_t used = 0;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  // A block of at least `capacity` bytes with its pages touched; null when
  // memory runs out.
  static Block* NewBlock(size_t capacity) noexcept;
  static void FreeBlocks(Block* first) noexcept;

  // Queued entries in order, as a chain of blocks.
  class Entries {
   public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Appends `entry` and its line feed to the last block; false when it does
    // not fit there (the caller then links a block with room and tries again).
    bool TryPush(std::string_view entry) noexcept;
    // Links an empty block at the end.
    void Link(Block* block) noexcept;
    // Hands out the whole chain and leaves the queue empty.
    Block* TakeAll() noexcept;

   private:
    Block* first_ = nullptr;
    Block* last_ = nullptr;
    size_t count_ = 0;
  };

  // Writes the chain `first` to the file with as few system calls as it
  // takes (one for a batch of up to a few hundred blocks). A failed write
  // ends writing for good, as a failed stream would.
  void WriteBatch(Block* first) noexcept;
  // Under the queue lock: moves the chain's standard blocks to the spare
  // list while it has room and returns the others, linked before `surplus`,
  // for freeing outside the lock.
  Block* AddSpare(Block* first, Block* surplus = nullptr) noexcept;
  // Takes the queue lock, spinning a little before sleeping on it.
  static void LockQueue(std::unique_lock<std::mutex>& lock) noexcept;

  WString log_path_;
  int file_ = -1;             // the log file's descriptor; -1 when not open
  bool write_failed_ = false;  // writer thread (or Stop after the join) only
  std::atomic<bool> running_{false};
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::thread writer_thread_;
  std::once_flag start_once_;
  Entries queue_;              // guarded by queue_mutex_
  Block* spare_ = nullptr;     // emptied standard blocks; guarded by queue_mutex_
  size_t spare_count_ = 0;     // guarded by queue_mutex_
  bool writer_napping_ = false;  // callers need not wake it; guarded by queue_mutex_
  // Flush's requests and the last one written; guarded by queue_mutex_.
  uint64_t flush_asked_ = 0;
  uint64_t flush_done_ = 0;
  std::condition_variable flushed_cv_;
};

// The record every call site builds from its format text: it captures the
// calling thread and the call site, and forwards the arguments to the logger.
struct LogFormat {
  // Implicit on purpose: LogFormat("text {}")(value) is the call shape.
  LogFormat(const char* fmt_text, uint32_t tid = Logger::CurrentThreadId(),
            const std::source_location& loc = std::source_location::current())
      : format(fmt_text), thread_id(tid), location(loc) {}
  LogFormat(std::string_view fmt_text, uint32_t tid = Logger::CurrentThreadId(),
            const std::source_location& loc = std::source_location::current())
      : format(fmt_text), thread_id(tid), location(loc) {}

  template <typename... Args>
  void operator()(const Args&... args) const noexcept {
    Logger::Instance().Log(format, location, thread_id, args...);
  }

  std::string_view format;
  uint32_t thread_id;
  std::source_location location;
};

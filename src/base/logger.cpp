#include "base/logger.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/env_root.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

namespace {
namespace fs = std::filesystem;

constexpr size_t kBatchLines = 10;
constexpr size_t kQueueBlockBytes = 64 * 1024;
constexpr size_t kMaxSpareBlocks = 16;  // 1 MiB kept for reuse at most
constexpr auto kWriterWait = std::chrono::seconds(10);
constexpr char kRule[] = "=================================================================";

uint32_t ProcessId() {
  static const uint32_t pid = static_cast<uint32_t>(::getpid());
  return pid;
}

// BareFunctionName of the last call site of this thread; a call site's
// function name is a literal, so its address identifies it.
std::string_view CachedBareName(const char* pretty_name) {
  thread_local const char* last_pretty = nullptr;
  thread_local std::string_view last_bare;
  if (pretty_name != last_pretty) {
    last_bare = BareFunctionName(pretty_name);
    last_pretty = pretty_name;
  }
  return last_bare;
}

void AppendText(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// The "%m-%d %H:%M:%S" text of the current second, kept per thread so that
// the time-zone conversion runs once a second instead of once a line.
struct SecondText {
  int64_t second = -1;
  char text[16] = {};
  size_t size = 0;
};

void AppendTimePrefix(fmt::memory_buffer& out) noexcept {
  thread_local SecondText cache;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  int64_t second = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {  // clocks before 1970 still print a valid time
    millis += 1000;
    second -= 1;
  }
  if (second != cache.second) {
    const time_t t = static_cast<time_t>(second);
    struct tm local {};
    localtime_r(&t, &local);
    cache.size = std::strftime(cache.text, sizeof(cache.text), "%m-%d %H:%M:%S", &local);
    cache.second = second;
  }
  out.push_back('[');
  out.append(cache.text, cache.text + cache.size);
  const char tail[] = {'.', static_cast<char>('0' + millis / 100),
                       static_cast<char>('0' + millis / 10 % 10),
                       static_cast<char>('0' + millis % 10), ']', ' '};
  out.append(tail, tail + sizeof(tail));
}

std::string Banner(bool start) {
  fmt::memory_buffer b;
  if (start) fmt::format_to(std::back_inserter(b), "\n\n{}\n", kRule);
  AppendTimePrefix(b);
  fmt::format_to(std::back_inserter(b), "[{}.{}] log {}", Logger::CurrentThreadId(), ProcessId(),
                 start ? "start" : "end");
  if (!start) fmt::format_to(std::back_inserter(b), "\n{}", kRule);
  return fmt::to_string(b);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '~' || c == '$';
}

}  // namespace

std::string LogTimePrefix() {
  try {
    fmt::memory_buffer b;
    AppendTimePrefix(b);
    return fmt::to_string(b);
  } catch (...) {
    return {};
  }
}

std::string_view BareFunctionName(const char* pretty_name) {
  if (pretty_name == nullptr) return {};
  std::string_view s(pretty_name);
  // Template functions carry " [with T = ...]" after the signature.
  if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // A lambda's body is named "<enclosing>::<lambda(params)>".
  if (s.ends_with('>')) {
    if (auto lambda = s.rfind("<lambda"); lambda != std::string_view::npos) return "operator ()";
  }
  // Drop qualifiers behind the parameter list, then the list itself.
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return s;
  int depth = 0;
  size_t open = std::string_view::npos;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == ')') ++depth;
    if (s[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) return s;
  std::string_view head = s.substr(0, open);
  // Operators keep their symbol: "operator()", "operator<", ...
  for (size_t at = head.rfind("operator"); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : head.rfind("operator", at - 1)) {
    const bool starts_name = at == 0 || !IsNameChar(head[at - 1]);
    const size_t after = at + 8;
    const bool symbol_follows = after < head.size() && !IsNameChar(head[after]);
    if (starts_name && symbol_follows) return head.substr(at);
  }
  // Skip template arguments of the name itself, then take the identifier.
  size_t end = head.size();
  if (end > 0 && head[end - 1] == '>') {
    int angle = 0;
    while (end > 0) {
      const char c = head[--end];
      if (c == '>') ++angle;
      if (c == '<' && --angle == 0) break;
    }
  }
  size_t begin = end;
  while (begin > 0 && IsNameChar(head[begin - 1])) --begin;
  if (begin == end) return s;
  return head.substr(begin, end - begin);
}

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::~Logger() {
  if (running_.load()) Stop();
}

uint32_t Logger::CurrentThreadId() noexcept {
  thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

void Logger::Start(std::string_view name, std::ios_base::openmode mode) {
  std::call_once(start_once_, [&] {
    const WString folder = platform::GetTempPath() + u"Velmora\\Pelrin";
    log_path_ = folder + u"\\" + platform::FromUtf8(name) + u".log";
    if (auto host_folder = platform::ToHostPath(folder)) {
      std::error_code ec;
      const auto st = fs::symlink_status(*host_folder, ec);
      if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(*host_folder, ec);
      const auto after = fs::symlink_status(*host_folder, ec);
      if (ec || !fs::exists(after)) {
        fs::create_directories(*host_folder, ec);
        platform::GiveToInvokingUser(host_folder->parent_path());
        platform::GiveToInvokingUser(*host_folder);
      }
      const fs::path host_file = *host_folder / (std::string(name) + ".log");
      file_.open(host_file, std::ios::out | std::ios::binary | mode);
      if (file_.is_open()) platform::GiveToInvokingUser(host_file);
    }
    running_.exchange(true);
    writer_thread_ = std::thread(&Logger::WriterLoop, this);
    WriteRaw(Banner(true));
  });
}

void Logger::Stop() {
  if (file_.is_open()) WriteRaw(Banner(false));
  {
    std::lock_guard lock(queue_mutex_);
    running_.exchange(false);
    queue_cv_.notify_one();
  }
  if (writer_thread_.joinable()) writer_thread_.join();
  if (file_.is_open()) {
    Entries rest;
    {
      std::lock_guard lock(queue_mutex_);
      rest.Swap(queue_);
    }
    rest.ForEach([this](std::string_view entry) { WriteLine(entry); });
    file_.close();
  }
}

size_t Logger::BeginLine(fmt::memory_buffer& line, const std::source_location& location,
                         uint32_t thread_id) noexcept {
  try {
    AppendTimePrefix(line);
    line.push_back('[');
    AppendText(line, fmt::format_int(thread_id).str());
    line.push_back('.');
    AppendText(line, fmt::format_int(ProcessId()).str());
    AppendText(line, "][");
    AppendText(line, CachedBareName(location.function_name()));
    AppendText(line, "]: ");
  } catch (...) {
  }
  return line.size();
}

void Logger::FormatFailed(fmt::memory_buffer& line, size_t message_at, std::string_view format,
                          const char* what) noexcept {
  try {
    line.resize(message_at);
    fmt::format_to(std::back_inserter(line), "{} (log format error: {})", format, what);
  } catch (...) {
  }
}

void Logger::Enqueue(const fmt::memory_buffer& line) noexcept {
  try {
    bool batch_ready;
    {
      std::lock_guard lock(queue_mutex_);
      queue_.Push(std::string_view(line.data(), line.size()), spare_blocks_);
      batch_ready = queue_.size() >= kBatchLines;
    }
    // The writer waits for a full batch; waking it earlier would only send
    // it back to waiting.
    if (batch_ready) queue_cv_.notify_one();
  } catch (...) {
  }
}

void Logger::WriteRaw(std::string_view text) noexcept {
  if (!running_.load()) return;
  try {
    std::lock_guard lock(queue_mutex_);
    queue_.Push(text, spare_blocks_);
    queue_cv_.notify_one();
  } catch (...) {
  }
}

void Logger::WriterLoop() {
  Entries batch;
  while (running_.load()) {
    {
      std::unique_lock lock(queue_mutex_);
      const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
      queue_cv_.wait_until(lock, deadline,
                           [this] { return queue_.size() >= kBatchLines || !running_.load(); });
      if (!queue_.empty()) batch.Swap(queue_);
    }
    batch.ForEach([this](std::string_view entry) { WriteLine(entry); });
    if (!batch.empty()) {
      std::lock_guard lock(queue_mutex_);
      batch.Release(spare_blocks_);
    }
  }
}

void Logger::WriteLine(std::string_view entry) {
  file_.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  file_.put('\n');
  file_.flush();
}

void Logger::Entries::Push(std::string_view entry, std::vector<std::unique_ptr<char[]>>& spare) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(entry.size(), UINT32_MAX - sizeof(uint32_t)));
  const size_t need = sizeof(n) + n;
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
    Block block;
    if (need <= kQueueBlockBytes && !spare.empty()) {
      block.data = std::move(spare.back());
      spare.pop_back();
      block.capacity = kQueueBlockBytes;
    } else {
      block.capacity = std::max(need, kQueueBlockBytes);
      // Touching the new block at once takes its page faults in one go
      // instead of one every few lines.
      block.data.reset(new char[block.capacity]());
    }
    blocks_.push_back(std::move(block));
  }
  Block& last = blocks_.back();
  std::memcpy(last.data.get() + last.used, &n, sizeof(n));
  std::memcpy(last.data.get() + last.used + sizeof(n), entry.data(), n);
  last.used += need;
  ++count_;
}

void Logger::Entries::Swap(Entries& other) noexcept {
  blocks_.swap(other.blocks_);
  std::swap(count_, other.count_);
}

void Logger::Entries::Release(std::vector<std::unique_ptr<char[]>>& spare) {
  for (auto& block : blocks_)
    if (block.capacity == kQueueBlockBytes && spare.size() < kMaxSpareBlocks)
      spare.push_back(std::move(block.data));
  blocks_.clear();
  count_ = 0;
}

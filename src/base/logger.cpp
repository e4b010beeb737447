#include "base/logger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/install_layout.h"
#include "platform/env_root.h"
#include "platform/known_folders.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/signal_stack.h"
#include "platform/sync.h"

namespace {
namespace fs = std::filesystem;

constexpr size_t kBatchLines = 10;
constexpr size_t kQueueBlockBytes = 64 * 1024;
// Blocks kept for reuse: at least kMinSpareBlocks after every batch (the
// writer allocates them, so callers do not), at most kMaxSpareBlocks (1 MiB).
constexpr size_t kMinSpareBlocks = 4;
constexpr size_t kMaxSpareBlocks = 16;
constexpr size_t kPageBytes = 4096;
constexpr int kMaxIovecsPerWrite = 256;
constexpr int kLockSpins = 100;
// The writer's pause between batches while lines keep coming: short enough
// that the spare blocks hold what four busy threads log meanwhile.
constexpr auto kFlowNap = std::chrono::microseconds(500);
constexpr auto kWriterWait = std::chrono::seconds(10);
constexpr char kRule[] = "=================================================================";

uint32_t ProcessId() {
  static const uint32_t pid = static_cast<uint32_t>(::getpid());
  return pid;
}

void AppendText(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

int64_t NowMsSinceEpoch() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// Whole seconds and the milliseconds within the second; times before 1970
// still split into a valid second and 0-999 milliseconds.
void SplitMs(int64_t ms_since_epoch, int64_t& second, int& millis) noexcept {
  second = ms_since_epoch / 1000;
  int64_t rest = ms_since_epoch % 1000;
  if (rest < 0) {
    rest += 1000;
    second -= 1;
  }
  millis = static_cast<int>(rest);
}

// "MM-DD hh:mm:ss" of `second` in local time; returns its length.
size_t FormatLocalDate(int64_t second, char (&out)[16]) noexcept {
  const time_t t = static_cast<time_t>(second);
  struct tm local {};
  localtime_r(&t, &local);
  return std::strftime(out, sizeof(out), "%m-%d %H:%M:%S", &local);
}

void PutMillis(char* at, int millis) noexcept {
  at[0] = static_cast<char>('0' + millis / 100);
  at[1] = static_cast<char>('0' + millis / 10 % 10);
  at[2] = static_cast<char>('0' + millis % 10);
}

// "[MM-DD hh:mm:ss.mmm] " of now: the banners' opening.
void AppendTimePrefix(fmt::memory_buffer& out) {
  int64_t second = 0;
  int millis = 0;
  SplitMs(NowMsSinceEpoch(), second, millis);
  char date[16];
  const size_t date_size = FormatLocalDate(second, date);
  out.push_back('[');
  out.append(date, date + date_size);
  char tail[] = {'.', '0', '0', '0', ']', ' '};
  PutMillis(tail + 1, millis);
  out.append(tail, tail + sizeof(tail));
}

// Asks for the cache line at `at` for writing. The queue's blocks were last
// read by the writer thread (its write copies them into the file), so their
// lines sit in another processor's cache; a store to such a line waits for
// it, and the unlock after the copy waits for that store. Fetched ahead, the
// line arrives while the caller formats its next line.
#if defined(__x86_64__)
const bool kHasPrefetchForWrite = [] {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PRFCHW) != 0;
}();
inline void PrefetchForWrite(const char* at) noexcept {
  if (kHasPrefetchForWrite) asm volatile("prefetchw %0" : : "m"(*at));
}
#else
inline void PrefetchForWrite(const char* at) noexcept { __builtin_prefetch(at, 1); }
#endif
constexpr size_t kCacheLineBytes = 64;
// How far ahead of the next free byte TryPush fetches: a typical line.
constexpr size_t kPrefetchAheadBytes = 3 * kCacheLineBytes;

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

void LogLinePrefix::AppendTo(fmt::memory_buffer& line, int64_t ms_since_epoch,
                             uint32_t thread_id, const char* pretty_name) {
  int64_t second = 0;
  int millis = 0;
  SplitMs(ms_since_epoch, second, millis);
  if (second != second_) {
    date_size_ = FormatLocalDate(second, date_);
    second_ = second;
    size_ = 0;
  }
  if (thread_id != thread_id_ || pretty_name != pretty_name_) {
    thread_id_ = thread_id;
    pretty_name_ = pretty_name;
    size_ = 0;
  }
  // "[" date "." comes before the milliseconds.
  const size_t millis_at = 1 + date_size_ + 1;
  if (size_ == 0) {
    fmt::memory_buffer fresh;
    fresh.push_back('[');
    fresh.append(date_, date_ + date_size_);
    AppendText(fresh, ".000] [");
    AppendText(fresh, fmt::format_int(thread_id).str());
    fresh.push_back('.');
    AppendText(fresh, fmt::format_int(ProcessId()).str());
    AppendText(fresh, "][");
    AppendText(fresh, BareFunctionName(pretty_name));
    AppendText(fresh, "]: ");
    if (fresh.size() > kCapacity) {
      PutMillis(fresh.data() + millis_at, millis);
      line.append(fresh);
      return;
    }
    std::memcpy(text_, fresh.data(), fresh.size());
    size_ = fresh.size();
  }
  PutMillis(text_ + millis_at, millis);
  line.append(text_, text_ + size_);
}

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::~Logger() {
  if (running_.load()) Stop();
  std::lock_guard lock(queue_mutex_);
  FreeBlocks(queue_.TakeAll());
  FreeBlocks(spare_);
  spare_ = nullptr;
  spare_count_ = 0;
}

uint32_t Logger::CurrentThreadId() noexcept {
  thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

void Logger::Start(std::string_view name, std::ios_base::openmode mode) {
  std::call_once(start_once_, [&] {
    const WString folder =
        platform::GetTempPath() + base::kMakerFolderName + u"\\" + base::kProductTempFolderName;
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
      // The flags an output stream opened with out | binary | mode uses.
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
      if (mode & std::ios::app) {
        flags |= O_APPEND;
      } else if (!(mode & std::ios::in) || (mode & std::ios::trunc)) {
        flags |= O_TRUNC;
      }
      if (mode & std::ios::in) flags &= ~O_CREAT;
      file_ = platform::OpenRegularNoFollow(host_file, flags, 0666);
      if (file_ >= 0) {
        if (mode & std::ios::ate) ::lseek(file_, 0, SEEK_END);
        platform::GiveToInvokingUser(host_file);
      }
    }
    // Callers start with spare blocks, so the first lines allocate nothing
    // (a test's restart finds some left from the run before). Other threads
    // may log meanwhile (the stop signals' watcher runs before the start),
    // and the spare blocks are theirs too.
    {
      std::lock_guard lock(queue_mutex_);
      while (spare_count_ < kMinSpareBlocks) {
        Block* block = NewBlock(kQueueBlockBytes);
        if (block == nullptr) break;
        block->next = spare_;
        spare_ = block;
        ++spare_count_;
      }
    }
    running_.exchange(true);
    writer_thread_ = std::thread(platform::WithSignalStack([this] { WriterLoop(); }));
    WriteRaw(Banner(true));
  });
}

void Logger::Stop() {
  if (file_ >= 0) WriteRaw(Banner(false));
  {
    std::lock_guard lock(queue_mutex_);
    running_.exchange(false);
    queue_cv_.notify_one();
  }
  if (writer_thread_.joinable()) writer_thread_.join();
  if (file_ >= 0) {
    Block* rest;
    {
      std::lock_guard lock(queue_mutex_);
      rest = queue_.TakeAll();
    }
    WriteBatch(rest);
    FreeBlocks(rest);
    ::close(file_);
    file_ = -1;
  }
  {
    // What a Flush waited for is written now.
    std::lock_guard lock(queue_mutex_);
    flush_done_ = flush_asked_;
  }
  flushed_cv_.notify_all();
}

bool Logger::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_mutex_, std::defer_lock);
  LockQueue(lock);
  if (!running_.load()) return false;
  const uint64_t ticket = ++flush_asked_;
  queue_cv_.notify_one();
  return flushed_cv_.wait_until(lock, deadline, [this, ticket] { return flush_done_ >= ticket; });
}

void Logger::ResetForTesting() {
  Stop();
  {
    // Lines of a run without a file stay queued; the next run must not
    // write them.
    std::lock_guard lock(queue_mutex_);
    FreeBlocks(queue_.TakeAll());
  }
  // A once flag cannot be re-armed, only made anew.
  std::destroy_at(&start_once_);
  std::construct_at(&start_once_);
  write_failed_ = false;
  log_path_.clear();
}

size_t Logger::BeginLine(fmt::memory_buffer& line, const std::source_location& location,
                         uint32_t thread_id) noexcept {
  try {
    thread_local LogLinePrefix prefix;
    prefix.AppendTo(line, NowMsSinceEpoch(), thread_id, location.function_name());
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
  // The writer waits for a full batch; waking it earlier would only send it
  // back to waiting, and waking it again before it has taken the batch costs
  // the caller a system call for nothing.
  if (Push(std::string_view(line.data(), line.size()), false)) queue_cv_.notify_one();
}

void Logger::WriteRaw(std::string_view text) noexcept {
  if (!running_.load()) return;
  if (Push(text, true)) queue_cv_.notify_one();
}

bool Logger::Push(std::string_view entry, bool always_wake) noexcept {
  const size_t need = entry.size() + 1;
  Block* fresh = nullptr;  // allocated by this call outside the lock
  for (;;) {
    bool pushed = false;
    bool wake = false;
    {
      std::unique_lock lock(queue_mutex_, std::defer_lock);
      LockQueue(lock);
      pushed = queue_.TryPush(entry);
      if (!pushed) {
        Block* block = nullptr;
        if (fresh != nullptr) {
          block = fresh;
          fresh = nullptr;
        } else if (need <= kQueueBlockBytes && spare_ != nullptr) {
          block = spare_;
          spare_ = block->next;
          --spare_count_;
        }
        if (block != nullptr) {
          block->next = nullptr;
          block->used = 0;
          queue_.Link(block);
          pushed = queue_.TryPush(entry);
        }
      } else if (fresh != nullptr && fresh->capacity == kQueueBlockBytes &&
                 spare_count_ < kMaxSpareBlocks) {
        // Room appeared while this call allocated: keep the block for later.
        fresh->next = spare_;
        spare_ = fresh;
        ++spare_count_;
        fresh = nullptr;
      }
      if (pushed) wake = always_wake || (queue_.size() == kBatchLines && !writer_napping_);
    }
    if (pushed) {
      FreeBlocks(fresh);
      return wake;
    }
    // The spare list is empty: the writer is far behind (the disk, or the
    // processor share it gets, is slower than the callers). Allocate here,
    // without holding up the other callers, and try again.
    FreeBlocks(fresh);
    fresh = NewBlock(std::max(need, kQueueBlockBytes));
    if (fresh == nullptr) return false;  // out of memory: the line is lost
  }
}

void Logger::WriterLoop() {
  Block* written = nullptr;  // the last batch, to come back as spare blocks
  Block* fresh = nullptr;    // blocks allocated to top up the spare list
  size_t spare_seen = kMinSpareBlocks;
  bool flowing = false;  // the last batch was a full one, so more is coming
  while (running_.load()) {
    // Allocations happen here, outside the lock, so that callers find
    // spare blocks instead of allocating themselves.
    // The blocks of the last batch come back as spare ones too: allocating
    // as if they did not would only free as many again, and freeing gives
    // pages back to the system (a shoot-down of every thread's address
    // translations), to be faulted in again for the next block.
    const size_t spare_wanted = flowing ? kMaxSpareBlocks : kMinSpareBlocks;
    for (const Block* block = written; block != nullptr; block = block->next) {
      if (block->capacity == kQueueBlockBytes) ++spare_seen;
    }
    for (; spare_seen < spare_wanted; ++spare_seen) {
      Block* block = NewBlock(kQueueBlockBytes);
      if (block == nullptr) break;
      block->next = fresh;
      fresh = block;
    }
    Block* batch = nullptr;
    Block* surplus = nullptr;
    size_t taken = 0;
    uint64_t flushing = 0;  // the last Flush request this batch answers; 0: none
    {
      std::unique_lock lock(queue_mutex_, std::defer_lock);
      LockQueue(lock);
      surplus = AddSpare(written);
      surplus = AddSpare(fresh, surplus);
      written = fresh = nullptr;
      if (flowing) {
        // While lines stream in, waking the writer every ten of them would
        // cost callers a system call each time (and often their processor);
        // a short nap lets the next batch gather without any of that.
        writer_napping_ = true;
        queue_cv_.wait_for(lock, kFlowNap, [this] { return !running_.load() || flush_asked_ != flush_done_; });
        writer_napping_ = false;
      }
      const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
      queue_cv_.wait_until(lock, deadline, [this] {
        return queue_.size() >= kBatchLines || !running_.load() || flush_asked_ != flush_done_;
      });
      taken = queue_.size();
      batch = queue_.TakeAll();
      if (flush_asked_ != flush_done_) flushing = flush_asked_;
      if (taken < kBatchLines) {
        // Quiet again: give back what the stream needed.
        while (spare_count_ > kMinSpareBlocks) {
          Block* block = spare_;
          spare_ = block->next;
          --spare_count_;
          block->next = surplus;
          surplus = block;
        }
      }
      spare_seen = spare_count_;
    }
    flowing = taken >= kBatchLines;
    FreeBlocks(surplus);
    WriteBatch(batch);
    written = batch;
    if (flushing != 0) {
      {
        std::lock_guard lock(queue_mutex_);
        flush_done_ = std::max(flush_done_, flushing);
      }
      flushed_cv_.notify_all();
    }
  }
  FreeBlocks(written);
  FreeBlocks(fresh);
}

void Logger::WriteBatch(Block* first) noexcept {
  if (file_ < 0 || write_failed_) return;
  iovec parts[kMaxIovecsPerWrite];
  Block* next = first;
  while (next != nullptr) {
    int count = 0;
    size_t total = 0;
    for (; next != nullptr && count < kMaxIovecsPerWrite; next = next->next) {
      if (next->used == 0) continue;
      parts[count++] = {next->data(), next->used};
      total += next->used;
    }
    // A short write leaves the rest of the batch to a further call.
    iovec* part = parts;
    while (total > 0) {
      const ssize_t wrote = ::writev(file_, part, count - static_cast<int>(part - parts));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        write_failed_ = true;
        return;
      }
      total -= static_cast<size_t>(wrote);
      for (size_t left = static_cast<size_t>(wrote); left > 0;) {
        const size_t step = std::min(left, part->iov_len);
        part->iov_base = static_cast<char*>(part->iov_base) + step;
        part->iov_len -= step;
        left -= step;
        if (part->iov_len == 0) ++part;
      }
    }
  }
}

Logger::Block* Logger::AddSpare(Block* first, Block* surplus) noexcept {
  while (first != nullptr) {
    Block* block = first;
    first = block->next;
    if (block->capacity == kQueueBlockBytes && spare_count_ < kMaxSpareBlocks) {
      block->next = spare_;
      spare_ = block;
      ++spare_count_;
    } else {
      block->next = surplus;
      surplus = block;
    }
  }
  return surplus;
}

void Logger::LockQueue(std::unique_lock<std::mutex>& lock) noexcept {
  // Every hold of the lock is a few dozen instructions: spinning briefly is
  // far cheaper than going to sleep in the kernel and being woken again.
  for (int i = 0; i < kLockSpins; ++i) {
    if (lock.try_lock()) return;
    platform::YieldProcessor();
  }
  lock.lock();
}

Logger::Block* Logger::NewBlock(size_t capacity) noexcept {
  void* memory = ::operator new(sizeof(Block) + capacity, std::nothrow);
  if (memory == nullptr) return nullptr;
  Block* block = new (memory) Block;
  block->capacity = capacity;
  // Taking the page faults here, once, keeps them out of the callers' copies
  // under the queue lock.
  char* data = block->data();
  for (size_t at = 0; at < capacity; at += kPageBytes) data[at] = 0;
  return block;
}

void Logger::FreeBlocks(Block* first) noexcept {
  while (first != nullptr) {
    Block* next = first->next;
    first->~Block();
    ::operator delete(first);
    first = next;
  }
}

bool Logger::Entries::TryPush(std::string_view entry) noexcept {
  if (last_ == nullptr || last_->capacity - last_->used < entry.size() + 1) return false;
  char* at = last_->data() + last_->used;
  std::memcpy(at, entry.data(), entry.size());
  at[entry.size()] = '\n';
  last_->used += entry.size() + 1;
  ++count_;
  for (size_t ahead = kCacheLineBytes; ahead <= kPrefetchAheadBytes; ahead += kCacheLineBytes) {
    if (last_->used + ahead >= last_->capacity) break;
    PrefetchForWrite(last_->data() + last_->used + ahead);
  }
  return true;
}

void Logger::Entries::Link(Block* block) noexcept {
  if (last_ == nullptr) {
    first_ = block;
  } else {
    last_->next = block;
  }
  last_ = block;
}

Logger::Block* Logger::Entries::TakeAll() noexcept {
  Block* chain = first_;
  first_ = last_ = nullptr;
  count_ = 0;
  return chain;
}

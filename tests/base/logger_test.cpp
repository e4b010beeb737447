/*
 * Checks Logger end to end. This covers the file format of a run (blank lines, rule, start and end
 * banners, stamped lines naming thread, process and function), argument formatting and escaping,
 * the kept line prefix, batching and Flush, order across threads, folder errors, and exit without
 * Stop. Each test starts the singleton under its own file name in the temp Velmora\Pelrin folder,
 * logs, and stops it. It then reads the file back and splits it with Lines and ParseLine. Child
 * processes cover dying without Stop and returning from main.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "common/log/adapted_log.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {
namespace fs = std::filesystem;
using test_support::ReadFile;

// The 65-character rule that opens and closes each run in the file.
const std::string kRule(65, '=');

fs::path LogFolder() {
  // The temp path is Windows-style, and ToHostPath maps it to the real folder. Dereferencing
  // assumes that the mapping succeeds.
  return *platform::ToHostPath(platform::GetTempPath() + u"Velmora\\Pelrin");
}

fs::path LogFile(const std::string& name) { return LogFolder() / (name + ".log"); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // Splits on "\n" only. A final newline adds no empty element, but "\n\nX\n" gives "", "" and
  // "X".
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Checks the "[MM-DD hh:mm:ss.mmm] " stamp at the start of `line`.
bool HasStamp(std::string_view line) {
  const std::string_view shape = "[00-00 00:00:00.000] ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // A '0' in the shape accepts any digit, and every other character must match exactly. For
    // example, "[06-15 10:41:59.001] " passes.
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// A log line split into its parts: "[stamp] [tid.pid][function]: message",
// or for a banner "[stamp] [tid.pid] log start|end" (function empty).
struct ParsedLine {
  std::string ids;       // "tid.pid"
  std::string function;  // empty for banners
  std::string message;   // "log start"/"log end" for banners
  bool banner = false;
};

std::optional<ParsedLine> ParseLine(std::string_view line) {
  if (!HasStamp(line)) return std::nullopt;
  // 21 is the length of the stamp shape, including its trailing space.
  line.remove_prefix(21);
  if (!line.starts_with('[')) return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  ParsedLine out;
  out.ids = std::string(line.substr(1, close - 1));
  const size_t dot = out.ids.find('.');
  // Rejects ids such as ".5", "5." or ones holding letters, while "7.1234" passes.
  if (dot == std::string::npos || dot == 0 || dot + 1 == out.ids.size() ||
      out.ids.find_first_not_of("0123456789.") != std::string::npos)
    return std::nullopt;
  line.remove_prefix(close + 1);
  // Banners have no function part, so they are recognised by their whole remainder.
  if (line == " log start" || line == " log end") {
    out.banner = true;
    out.message = std::string(line.substr(1));
    return out;
  }
  if (!line.starts_with('[')) return std::nullopt;
  // The function ends at the first "]: ", so the message itself may contain "]: ".
  const size_t end = line.find("]: ");
  if (end == std::string_view::npos) return std::nullopt;
  out.function = std::string(line.substr(1, end - 1));
  out.message = std::string(line.substr(end + 3));
  return out;
}

// The message of every prefixed (non-banner) line.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) {
    auto parsed = ParseLine(line);
    // Banners are left out, and so are unstamped lines such as the continuation of a multi-line
    // message.
    if (parsed && !parsed->banner) out.push_back(parsed->message);
  }
  return out;
}

std::string RunChild(const std::string& name, int lines) {
  std::string out;
  const std::string cmd =
      std::string(LOGGER_EXIT_CHILD) + " " + name + " " + std::to_string(lines);
  // LOGGER_EXIT_CHILD holds the child program's path. The child logs its lines and returns from
  // main without Stop, so the file shows what exit alone writes.
  EXPECT_EQ(test_support::RunCommand(cmd, &out), 0) << cmd;
  return ReadFile(LogFile(name));
}

TEST(LoggerFormat, OneRunHasBannersAndPrefixedLines) {
  // The name becomes the file name under LogFolder, and std::ios::app appends to any earlier run
  // in that file.
  Logger::Instance().Start("run", std::ios::app);
  LogFormat("hello {} {}")(42, "world");
  Logger::Instance().Stop();

  const std::string text = ReadFile(LogFile("run"));
  const auto lines = Lines(text);
  // The seven lines are two blank lines, the rule, the start banner, the message, the end banner
  // and the rule.
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kRule);
  const std::string ids =
      std::to_string(Logger::CurrentThreadId()) + "." + std::to_string(::getpid());
  const auto start = ParseLine(lines[3]);
  const auto line = ParseLine(lines[4]);
  const auto end = ParseLine(lines[5]);
  ASSERT_TRUE(start && line && end) << text;
  EXPECT_TRUE(start->banner && start->message == "log start" && start->ids == ids) << lines[3];
  EXPECT_FALSE(line->banner);
  EXPECT_EQ(line->ids, ids);
  // The function part is the bare name of the caller, and a gtest body runs in TestBody.
  EXPECT_EQ(line->function, "TestBody");
  EXPECT_EQ(line->message, "hello 42 world");
  EXPECT_TRUE(end->banner && end->message == "log end" && end->ids == ids) << lines[5];
  EXPECT_EQ(lines[6], kRule);
  EXPECT_TRUE(text.ends_with("log end\n" + kRule + "\n"));
}

TEST(LoggerFormat, LambdaAndAdapterShowTheirNames) {
  Logger::Instance().Start("names", std::ios::app);
  [] { LogFormat("in lambda")(); }();
  WriteToLogImpl("{}", "shared {text} with braces");
  Logger::Instance().Stop();
  const std::string text = ReadFile(LogFile("names"));
  // A lambda logs as "operator ()", and WriteToLogImpl names itself rather than its caller. Its
  // argument's braces are written as text, not parsed as a format.
  EXPECT_NE(text.find("][operator ()]: in lambda\n"), std::string::npos) << text;
  EXPECT_NE(text.find("][WriteToLogImpl]: shared {text} with braces\n"), std::string::npos) << text;
}

TEST(LoggerFormat, ArgumentKindsPrintInTheirDefaultForms) {
  Logger::Instance().Start("kinds", std::ios::app);
  const int value = 7;
  const std::string owned = "owned";
  const std::string_view view = "view";
  // bool prints as true and char as its letter. The largest uint64_t prints in full.
  LogFormat("{} {} {} {} {} {}")(true, 'c', 0.1, int64_t{-5}, uint64_t{18446744073709551615u}, owned);
  LogFormat("{:X} {:08X} {}")(255u, 0xBEEFu, view);
  LogFormat("{}")(&value);
  // Surplus arguments are ignored. The format's own newline splits the line, so Messages sees only
  // "multi".
  LogFormat("extra {}")(1, 2, 3);
  LogFormat("multi\nline {}")(1);
  Logger::Instance().Stop();

  const std::string text = ReadFile(LogFile("kinds"));
  const auto messages = Messages(text);
  ASSERT_EQ(messages.size(), 5u) << text;
  EXPECT_EQ(messages[0], "true c 0.1 -5 18446744073709551615 owned");
  EXPECT_EQ(messages[1], "FF 0000BEEF view");
  // A pointer prints as "0x" followed by lower-case hex digits.
  EXPECT_TRUE(messages[2].starts_with("0x") && messages[2].size() > 2 &&
              messages[2].find_first_not_of("0123456789abcdef", 2) == std::string::npos)
      << messages[2];
  EXPECT_EQ(messages[3], "extra 1");
  EXPECT_EQ(messages[4], "multi");
  EXPECT_NE(text.find("]: multi\nline 1\n"), std::string::npos);
}

// Text from outside can neither split a line nor forge one; the program's
// own format text is written as it is.
TEST(LoggerFormat, ControlCharactersOfArgumentsAreEscaped) {
  Logger::Instance().Start("controls", std::ios::app);
  const std::string owned = "a\nb";
  const std::string_view view = "c\rd";
  const char* pointer = "e\tf\x1B[31m";
  LogFormat("{}|{}|{}|{}")(owned, view, pointer, std::string("g\0h", 3));
  LogFormat("{}")("x\n[01-01 00:00:00.000] [1.1][main]: forged");
  LogFormat("{:>6}")(std::string("\x01"));
  LogFormat("own\nline {}")("\x7F\xC3\xA4");
  WriteToLogImpl("{}", "shared\ntext");
  const char* null_text = nullptr;
  LogFormat("null {}")(null_text);
  Logger::Instance().Stop();

  const std::string text = ReadFile(LogFile("controls"));
  const auto messages = Messages(text);
  ASSERT_EQ(messages.size(), 6u) << text;
  // Each control byte becomes \n, \r, \t or \xHH. This includes the NUL inside the three-byte
  // string.
  EXPECT_EQ(messages[0], "a\\nb|c\\rd|e\\tf\\x1B[31m|g\\x00h");
  EXPECT_EQ(messages[1], "x\\n[01-01 00:00:00.000] [1.1][main]: forged");
  // The width counts the escaped text: the four characters of \x01 plus two spaces make six.
  EXPECT_EQ(messages[2], "  \\x01");
  EXPECT_EQ(messages[3], "own");  // the format's own line feed stays
  // Bytes from 0x7F upward pass through unescaped.
  EXPECT_NE(text.find("]: own\nline \x7F\xC3\xA4\n"), std::string::npos);
  EXPECT_EQ(messages[4], "shared\\ntext");
  // A null char pointer doesn't crash the call. The message begins with the unformatted format
  // text.
  EXPECT_TRUE(messages[5].starts_with("null {}")) << messages[5];
}

TEST(LoggerFormat, MismatchedFormatIsLoggedNotThrown) {
  Logger::Instance().Start("bad", std::ios::app);
  // Too few arguments, or a type the spec rejects, logs the raw format text instead of throwing.
  EXPECT_NO_THROW(LogFormat("{} and {}")(1));
  EXPECT_NO_THROW(LogFormat("{:d}")("text"));
  Logger::Instance().Stop();
  const auto messages = Messages(ReadFile(LogFile("bad")));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("{} and {}")) << messages[0];
  EXPECT_TRUE(messages[1].starts_with("{:d}")) << messages[1];
}

struct BareNameCase {
  const char* pretty;
  const char* bare;
};

TEST(LoggerFormat, BareFunctionNames) {
  // Return types, scopes, parameters and "[with ...]" tails are stripped. Every lambda becomes
  // "operator ()", while a real operator keeps its own spelling.
  const BareNameCase cases[] = {
      {"int main()", "main"},
      {"void ns::Install::NotifyComplete(int, std::vector<int>)", "NotifyComplete"},
      {"ns::C::C()", "C"},
      {"ns::C::~C()", "~C"},
      {"static std::map<int, T> ns::C::T2(T) [with T = std::__cxx11::basic_string<char>]", "T2"},
      {"void ns::Box<T>::Put(const T&) const [with T = int]", "Put"},
      {"ns::C::M(int, std::vector<int>)::<lambda(int)>", "operator ()"},
      {"main()::<lambda()>::<lambda()>", "operator ()"},
      {"ns::C::M(int)::<lambda(T)> [with T = int]", "operator ()"},
      {"bool ns::C::operator()(int)", "operator()"},
      {"bool ns::C::operator<(const ns::C&) const", "operator<"},
      {"void operation_start()", "operation_start"},
  };
  for (const auto& c : cases) EXPECT_EQ(BareFunctionName(c.pretty), c.bare) << c.pretty;
}

// Sets the process's time zone while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old TZ is remembered only when it was set, so the destructor either restores it or
    // unsets it.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct PrefixCase {
  int64_t ms_since_epoch;
  uint32_t thread_id;
  const char* pretty;
  const char* stamp;  // the "[MM-DD hh:mm:ss.mmm] " expected
  std::string bare;
};

// One kept prefix fed a run of lines gives, line by line, what a new one
// gives: the kept date moves on at every second, minute, hour, day and year,
// and on a clock set back; a new thread id or call site is picked up; a
// name too long to keep still comes out whole.
TEST(LoggerFormat, KeptLinePrefixFollowsClockThreadAndCallSite) {
  const std::string long_pretty = "void ns::" + std::string(200, 'l') + "(int)";
  const std::string long_bare(200, 'l');
  const int64_t kMinuteEnd = 1781520119000;   // 2026-06-15 10:41:59 UTC
  const int64_t kYearEnd = 1798761599000;     // 2026-12-31 23:59:59 UTC
  const int64_t kSummerTime = 1774745999000;  // 2026-03-29 00:59:59 UTC
  const std::vector<PrefixCase> utc = {
      {kMinuteEnd + 1, 7, "int main()", "[06-15 10:41:59.001] ", "main"},
      {kMinuteEnd + 999, 7, "int main()", "[06-15 10:41:59.999] ", "main"},
      {kMinuteEnd + 1000, 7, "int main()", "[06-15 10:42:00.000] ", "main"},
      {kMinuteEnd + 1000, 8, "int main()", "[06-15 10:42:00.000] ", "main"},
      {kMinuteEnd + 1001, 8, "void ns::C::Run(int)", "[06-15 10:42:00.001] ", "Run"},
      {kMinuteEnd + 1002, 8, long_pretty.c_str(), "[06-15 10:42:00.002] ", long_bare},
      {kMinuteEnd + 2003, 8, long_pretty.c_str(), "[06-15 10:42:01.003] ", long_bare},
      {kMinuteEnd + 2004, 8, "void ns::C::Run(int)", "[06-15 10:42:01.004] ", "Run"},
      {kMinuteEnd + 18 * 60000 + 1000, 8, "void ns::C::Run(int)", "[06-15 11:00:00.000] ", "Run"},
      {kMinuteEnd - 1000, 8, "void ns::C::Run(int)", "[06-15 10:41:58.000] ", "Run"},
      {kYearEnd + 999, 8, "int main()", "[12-31 23:59:59.999] ", "main"},
      {kYearEnd + 1000, 8, "int main()", "[01-01 00:00:00.000] ", "main"},
      {-1, 8, "int main()", "[12-31 23:59:59.999] ", "main"},
  };
  // Summer time starts at 01:00 UTC: local time jumps from 02:00 to 03:00.
  const std::vector<PrefixCase> central_europe = {
      {kSummerTime + 999, 7, "int main()", "[03-29 01:59:59.999] ", "main"},
      {kSummerTime + 1000, 7, "int main()", "[03-29 03:00:00.000] ", "main"},
  };
  const std::string pid = std::to_string(::getpid());
  // Each zone is applied through TZ, so the stamps are local time in that zone.
  for (const auto& [zone, cases] : {std::pair{"UTC0", &utc},
                                    std::pair{"CET-1CEST,M3.5.0,M10.5.0/3", &central_europe}}) {
    ScopedTimeZone scoped(zone);
    // One prefix lives across all cases of a zone, so its kept date and name are reused from line
    // to line. A new one is built for each line to give the expected text.
    LogLinePrefix kept;
    for (const auto& c : *cases) {
      const std::string expected = std::string(c.stamp) + "[" + std::to_string(c.thread_id) +
                                   "." + pid + "][" + c.bare + "]: ";
      fmt::memory_buffer from_kept, from_new;
      from_kept.push_back('>');  // appends, keeping what the line holds
      kept.AppendTo(from_kept, c.ms_since_epoch, c.thread_id, c.pretty);
      LogLinePrefix fresh;
      fresh.AppendTo(from_new, c.ms_since_epoch, c.thread_id, c.pretty);
      // Both must give the same text. A stale kept second, name or thread id would show only in
      // from_kept.
      EXPECT_EQ(fmt::to_string(from_kept), ">" + expected) << zone << " " << c.ms_since_epoch;
      EXPECT_EQ(fmt::to_string(from_new), expected) << zone << " " << c.ms_since_epoch;
    }
  }
}

TEST(LoggerLifecycle, NothingIsWrittenOutsideARun) {
  LogFormat("before start {}")(1);
  Logger::Instance().Stop();  // never started: no effect
  Logger::Instance().Start("life", std::ios::app);
  Logger::Instance().Start("other", std::ios::trunc);  // ignored
  LogFormat("inside")();
  Logger::Instance().Stop();
  Logger::Instance().Stop();
  LogFormat("after stop")();

  EXPECT_FALSE(fs::exists(LogFile("other")));
  const std::string text = ReadFile(LogFile("life"));
  // No file exists for the ignored start. Of the three lines, only the one logged between Start
  // and Stop is kept.
  EXPECT_EQ(Messages(text), std::vector<std::string>{"inside"});
  size_t starts = 0, ends = 0;
  for (const auto& line : Lines(text)) {
    starts += line.ends_with("] log start");
    ends += line.ends_with("] log end");
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(ends, 1u);
}

TEST(LoggerLifecycle, TenthEntryFlushesTheBatch) {
  Logger::Instance().Start("batch", std::ios::app);
  // The start banner is the first queued entry; nine lines make ten.
  for (int i = 0; i < 8; ++i) LogFormat("line {}")(i);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Eight lines plus the start banner make nine queued entries, one short of a batch. So after 300
  // ms the file is still empty.
  EXPECT_EQ(fs::file_size(LogFile("batch")), 0u) << "a partial batch was written early";
  LogFormat("line {}")(8);
  EXPECT_TRUE(test_support::WaitFor([] { return Messages(ReadFile(LogFile("batch"))).size() == 9; },
                      std::chrono::seconds(5)));
  // The rule written ahead of the start banner arrives in the same batch.
  EXPECT_NE(ReadFile(LogFile("batch")).find(kRule), std::string::npos);
  Logger::Instance().Stop();
}

TEST(LoggerLifecycle, AFewLinesReachTheFileAfterTenSeconds) {
  Logger::Instance().Start("quiet", std::ios::app);
  const auto started = std::chrono::steady_clock::now();
  LogFormat("lonely line")();
  EXPECT_TRUE(test_support::WaitFor([] { return !Messages(ReadFile(LogFile("quiet"))).empty(); },
                      std::chrono::seconds(20)));
  // With a single line queued, nothing fills a batch, so the line appears only after the
  // ten-second interval. Checking for nine seconds leaves a second of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  Logger::Instance().Stop();
}

// Flush writes a partial batch at once, also while lines stream in from
// other threads, and what it wrote stays in the file when the process then
// dies without stopping the logger (as a crashing one does); a logger that
// does not run has nothing to flush.
TEST(LoggerLifecycle, FlushWritesWhatIsQueuedBeforeTheProcessDies) {
  // Flush returns false when no run is active, even with a distant deadline.
  EXPECT_FALSE(Logger::Instance().Flush(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "while other lines stream in" : "quiet");
    const std::string name = streaming ? "flush_stream" : "flush_quiet";
    auto child = test_support::ChildProcess::Fork([&] {
      Logger::Instance().Start(name, std::ios::app);
      std::atomic<bool> stop{false};
      std::thread other;
      if (streaming) {
        other = std::thread([&stop] {
          for (int i = 0; !stop.load(); ++i) LogFormat("stream {}")(i);
        });
      }
      LogFormat("last words")();
      const bool flushed = Logger::Instance().Flush(std::chrono::steady_clock::now() + std::chrono::seconds(120));
      stop = true;
      if (other.joinable()) other.join();
      // _exit skips destructors and exit handlers, so only what Flush wrote can be in the file.
      // The exit code tells the parent whether Flush reported success.
      _exit(flushed ? 0 : 3);  // no Stop, no destructors
      return 4;
    });
    EXPECT_EQ(child.Wait(), 0);
    // Both runs must hold "last words", the line logged just before Flush.
    const std::vector<std::string> messages = Messages(ReadFile(LogFile(name)));
    EXPECT_NE(std::find(messages.begin(), messages.end(), "last words"), messages.end());
  }
}

TEST(LoggerLifecycle, LinesOfEachThreadKeepTheirOrder) {
  Logger::Instance().Start("threads", std::ios::app);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogFormat("{} {}")(t, i);
    });
  for (auto& th : threads) th.join();
  Logger::Instance().Stop();

  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (const auto& m : Messages(ReadFile(LogFile("threads")))) {
    // The message "t i" is split at its space into the thread number and the line number.
    const int t = std::stoi(m.substr(0, m.find(' ')));
    const int i = std::stoi(m.substr(m.find(' ') + 1));
    // One thread's numbers must follow each other without a gap. Lines of different threads may
    // interleave.
    EXPECT_EQ(i, next[t]++);
    ++count;
  }
  // No line is lost: 4 threads of 500 lines give 2000 messages.
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

// Threads that log while the logger starts (as a stop signal's watcher
// may) share its queue with the start: their lines logged once it has
// started are all written, in order.
TEST(LoggerLifecycle, ThreadsLoggingWhileItStartsKeepTheirLines) {
  constexpr int kThreads = 4;
  std::atomic<bool> started{false};
  std::atomic<int> logging{0};
  std::vector<int> after_start(kThreads, -1);  // each thread's first line logged after the start
  std::vector<int> last(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++logging;
      // Bounded: lines logged before a start only wait in the queue.
      constexpr int kMostBeforeStart = 50000;
      int i = 0;
      for (; !started.load() && i < kMostBeforeStart; ++i) LogFormat("{} {}")(t, i);
      while (!started.load()) std::this_thread::yield();
      // i keeps counting through the first loop, so after_start is the number of the first line
      // logged once the start was seen.
      after_start[t] = i;
      for (const int end = i + 200; i < end; ++i) LogFormat("{} {}")(t, i);
      last[t] = i - 1;
    });
  }
  // The start waits until every thread has begun logging, so their lines overlap with the start.
  ASSERT_TRUE(test_support::WaitFor([&] { return logging.load() == kThreads; }));
  Logger::Instance().Start("starting", std::ios::app);
  started = true;
  for (auto& th : threads) th.join();
  Logger::Instance().Stop();

  std::vector<std::vector<int>> seen(kThreads);
  for (const auto& m : Messages(ReadFile(LogFile("starting")))) {
    seen[std::stoi(m.substr(0, m.find(' ')))].push_back(std::stoi(m.substr(m.find(' ') + 1)));
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    // Each thread logged 200 lines after the start, so none of them may be missing.
    ASSERT_FALSE(seen[t].empty());
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end()));
    EXPECT_EQ(seen[t].back(), last[t]);
    const int from = after_start[t];
    // Because the list is sorted, counting the numbers at or above from checks that each appears
    // once. For example, from 30 and last 229 must give 200.
    EXPECT_EQ(std::count_if(seen[t].begin(), seen[t].end(), [from](int i) { return i >= from; }), last[t] - from + 1);
  }
}

TEST(LoggerLifecycle, EntriesLargerThanAQueueBlockStayWhole) {
  Logger::Instance().Start("long", std::ios::app);
  // A 200 KiB argument must come back as one message, in order between the two small ones.
  const std::string big(200 * 1024, 'x');
  LogFormat("small {}")(1);
  LogFormat("{}")(big);
  LogFormat("small {}")(2);
  Logger::Instance().Stop();
  EXPECT_EQ(Messages(ReadFile(LogFile("long"))),
            (std::vector<std::string>{"small 1", big, "small 2"}));
}

TEST(LoggerFolder, FileInPlaceOfTheFolderIsReplaced) {
  // A plain file sits where the log folder belongs. Start must remove it and make the folder.
  test_support::WriteFile(LogFolder(), "not a folder");
  Logger::Instance().Start("replaced", std::ios::app);
  LogFormat("written")();
  Logger::Instance().Stop();
  EXPECT_TRUE(fs::is_directory(LogFolder()));
  EXPECT_EQ(Messages(ReadFile(LogFile("replaced"))), std::vector<std::string>{"written"});
}

TEST(LoggerFolder, UnusableFolderLeavesTheProgramRunning) {
  // "Velmora" is a file, so the log folder below it cannot be made.
  test_support::WriteFile(LogFolder().parent_path(), "blocked");
  Logger::Instance().Start("nowhere", std::ios::app);
  // 25 lines exceed a batch of ten, so writes are attempted and must fail without stopping the
  // program.
  for (int i = 0; i < 25; ++i) LogFormat("dropped {}")(i);
  Logger::Instance().Stop();
  EXPECT_FALSE(fs::exists(LogFile("nowhere")));
}

TEST(LoggerExit, ExitWithoutStopWritesQueueAndEndBanner) {
  const std::string text = RunChild("child", 3);
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_EQ(Messages(text), (std::vector<std::string>{"child line 0", "child line 1", "child line 2"}));
  // The end banner and the closing rule come from exit alone, because the child never calls Stop.
  EXPECT_TRUE(lines[lines.size() - 2].ends_with("] log end")) << text;
  EXPECT_EQ(lines.back(), kRule);
}

TEST(LoggerExit, ConsecutiveRunsAppendToOneFile) {
  const std::string first = RunChild("again", 1);
  const std::string both = RunChild("again", 2);
  ASSERT_TRUE(both.starts_with(first));
  const std::string second = both.substr(first.size());
  // The second run opens with the same two blank lines and rule as the first, which marks where
  // each run begins in the shared file.
  EXPECT_TRUE(second.starts_with("\n\n" + kRule + "\n")) << second;
  EXPECT_EQ(Messages(both), (std::vector<std::string>{"child line 0", "child line 0", "child line 1"}));
}

}  // namespace

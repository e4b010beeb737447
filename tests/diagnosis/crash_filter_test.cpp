/*
 * Tests the crash filter in forked or separately started children. Each child records every
 * reported event into a file with RecordEventsInto, raises the report wait, installs the filter,
 * and then crashes by a null write, abort or stack overflow. The parent checks that the child
 * still dies by the original signal. It also checks the file holds exactly two installer_crash
 * events: type 0 with code and version, and type 1 with the faulting module, address and frames.
 * Other tests check the before and after hooks and call GetModuleOfAddress, FirstCrashParams and
 * SecondCrashParams directly on a built record.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "base/event_sink.h"
#include "base/logger.h"
#include "crash_events_file.h"
#include "diagnosis/diagnosis_fixture.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tool/crash_filter.h"

namespace {

using diagnosis_test::ReadText;
using diagnosis_test::RecordEventsInto;

// A crashing child of a loaded machine may need longer than the 2 s the
// program waits for its reports.
constexpr std::uint32_t kLoadedMachineWaitMs = 60000;

// noinline keeps the fault inside this program's own function. no_sanitize_undefined lets the
// store reach the hardware instead of being reported by the sanitizer. The volatile pointer stops
// the compiler from proving it null and dropping the store.
__attribute__((noinline, no_sanitize_undefined)) void WriteThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Skips the event name, then splits each tab-separated field at its first '=', so a value may
// itself contain '='.
std::map<std::string, std::string> Params(const std::string& line) {
  std::map<std::string, std::string> params;
  std::istringstream in(line);
  std::string field;
  std::getline(in, field, '\t');  // the event name
  while (std::getline(in, field, '\t')) {
    const auto eq = field.find('=');
    params[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return params;
}

// Both lines must start with "installer_crash\t". The first event has exactly code, type 0 and a
// nonempty version. The second has type 1, the same code, extra_code and at least detail_code_0,
// with at most kCrashFrames frame keys and four keys besides them. For example, 5 frames give 9
// parameters.
void ExpectTwoCrashEvents(const std::string& text, std::uint32_t code) {
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].rfind("installer_crash\t", 0), 0u);
  EXPECT_EQ(lines[1].rfind("installer_crash\t", 0), 0u);
  const auto first = Params(lines[0]);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first.at("code"), std::to_string(code));
  EXPECT_EQ(first.at("type"), "0");
  EXPECT_FALSE(first.at("installer_version").empty());
  const auto second = Params(lines[1]);
  EXPECT_EQ(second.at("type"), "1");
  EXPECT_EQ(second.at("code"), std::to_string(code));
  EXPECT_TRUE(second.contains("extra_code"));
  EXPECT_TRUE(second.contains("detail_code_0"));
  int frames = 0;
  // rfind with position 0 is a starts-with test; each detail_code_ key counts as one frame.
  for (const auto& [key, value] : second) frames += key.rfind("detail_code_", 0) == 0 ? 1 : 0;
  EXPECT_LE(frames, diagnosis::kCrashFrames);
  EXPECT_EQ(second.size(), 4u + static_cast<size_t>(frames));
}

TEST(CrashFilter, NullWriteReportsTwiceAndStillDiesBySegv) {
  test_support::TempDir dir("crash");
  const std::string events = (dir.path() / "events").string();
  auto child = test_support::ChildProcess::Fork([&] {
    RecordEventsInto(events);
    diagnosis::SetCrashReportWaitForTesting(kLoadedMachineWaitMs);
    // Returning 3 or 4 marks a child that could not install the filter or survived the crash,
    // which the signal check below rejects.
    if (!diagnosis::InstallCrashFilter()) return 3;
    WriteThroughNull();
    return 4;
  });
  // The expected status for a child killed by SIGSEGV, so the filter hands the signal on after
  // reporting rather than exiting normally.
  EXPECT_EQ(child.Wait(), 128 + SIGSEGV);
  ExpectTwoCrashEvents(ReadText(events), 0xC0000005u);
  const auto second = Params(Lines(ReadText(events)).at(1));
  // The faulting instruction lies in this test program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(second.at("extra_code").rfind(self + "|0x", 0), 0u) << second.at("extra_code");
}

TEST(CrashFilter, AbortReportsTwiceAndStillDiesByAbort) {
  test_support::TempDir dir("crash");
  const std::string events = (dir.path() / "events").string();
  auto child = test_support::ChildProcess::Fork([&] {
    RecordEventsInto(events);
    diagnosis::SetCrashReportWaitForTesting(kLoadedMachineWaitMs);
    if (!diagnosis::InstallCrashFilter()) return 3;
    std::abort();
  });
  EXPECT_EQ(child.Wait(), 128 + SIGABRT);
  // Abort is reported under 0x40000015, the code the hooks test also expects in the log.
  ExpectTwoCrashEvents(ReadText(events), 0x40000015u);
}

// The hooks frame the crash's events on the helper thread: before them the
// program's reporter stops queueing; after them the events are made
// durable, by the moment the handler stops waiting (still ahead, and no
// later than its wait). Before either, the crash is in the log file: the
// process may end before the events are made.
TEST(CrashFilter, HooksRunBeforeAndAfterTheCrashIsReported) {
  test_support::TempDir dir("crash");
  const std::string events = (dir.path() / "events").string();
  auto child = test_support::ChildProcess::Fork([&] {
    RecordEventsInto(events);
    Logger::Instance().Start("crash_filter_test", std::ios::trunc);
    diagnosis::SetCrashReportWaitForTesting(kLoadedMachineWaitMs);
    // Runs before the events are made: it reads the log file and reports "handed_on" only if the
    // crash line is already there.
    diagnosis::SetBeforeCrashReport([] {
      const auto log = platform::ToHostPath(Logger::Instance().log_path());
      const bool logged = log && ReadText(*log).find("Crash detected! Code: 0x40000015") != std::string::npos;
      base::ReportEvent(logged ? "handed_on" : "not_logged_yet", {});
    });
    // Gets the moment the handler stops waiting. Remaining time in (0, wait] proves the hook runs
    // before that moment and no earlier than the wait allows.
    diagnosis::SetAfterCrashReport([](std::chrono::steady_clock::time_point deadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      const bool within = left > std::chrono::steady_clock::duration::zero() &&
                          left <= std::chrono::milliseconds(kLoadedMachineWaitMs);
      base::ReportEvent(within ? "stored_by_deadline" : "deadline_wrong", {});
    });
    if (!diagnosis::InstallCrashFilter()) return 3;
    std::abort();
  });
  EXPECT_EQ(child.Wait(), 128 + SIGABRT);
  std::string text = ReadText(events);
  // The events file must begin with handed_on and end with stored_by_deadline, with exactly the
  // two crash events between them.
  ASSERT_EQ(text.rfind("handed_on\n", 0), 0u) << text;
  text = text.substr(std::string("handed_on\n").size());
  const std::string last = "stored_by_deadline\n";
  ASSERT_GE(text.size(), last.size()) << text;
  EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
  ExpectTwoCrashEvents(text.substr(0, text.size() - last.size()), 0x40000015u);
}

// A stack overflow on a thread the program started is reported as any other
// crash: the thread has an alternate stack for the handler to run on. The
// sanitizer runtime of the test build gives every thread one of its own;
// the child runs without, as the program does.
TEST(CrashFilter, StackOverflowOnAWorkerThreadIsReported) {
  const char* const sanitizer_options = std::getenv("ASAN_OPTIONS");
  const std::string saved = sanitizer_options != nullptr ? sanitizer_options : "";
  // Appends use_sigaltstack=0 to any existing options, adding a colon only when there are some, so
  // the child gets no alternate stack from the sanitizer.
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "use_sigaltstack=0").c_str(), 1);
  // Both kinds of worker thread must be covered; each run uses a fresh folder and its own events
  // file.
  for (const char* kind : {"task-runner", "thread"}) {
    SCOPED_TRACE(kind);
    test_support::TempDir dir("crash");
    const std::string events = (dir.path() / "events").string();
    test_support::ChildProcess child(STACK_OVERFLOW_CHILD, {kind, events});
    // The wait is bounded because a child that hangs in the handler would otherwise stall the
    // test.
    EXPECT_EQ(child.Wait(std::chrono::milliseconds(kLoadedMachineWaitMs)), 128 + SIGSEGV);
    ExpectTwoCrashEvents(ReadText(events), 0xC0000005u);
  }
  // Puts ASAN_OPTIONS back exactly as found, unsetting it if it was absent.
  if (sanitizer_options != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}

TEST(CrashFilter, ModulesOfAddresses) {
  const auto own = diagnosis::GetModuleOfAddress(reinterpret_cast<const void*>(&WriteThroughNull));
  EXPECT_EQ(own.name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_NE(own.base, nullptr);
  const auto libc = diagnosis::GetModuleOfAddress(reinterpret_cast<const void*>(&::getpid));
  EXPECT_EQ(libc.name.rfind("libc", 0), 0u) << libc.name;
  // Address 0x10 lies in no mapped module, giving "Unknown" and a null base.
  const auto none = diagnosis::GetModuleOfAddress(reinterpret_cast<const void*>(std::uintptr_t{0x10}));
  EXPECT_EQ(none.name, "Unknown");
  EXPECT_EQ(none.base, nullptr);
}

// For an unknown module, extra_code keeps base 0x0 and the raw address 0x10, and the frame is
// written in decimal (0x20 gives 32). The code 3221225477 is 0xC0000005 in decimal, the value
// SIGSEGV maps to.
TEST(CrashFilter, UnknownModuleKeepsRawAddresses) {
  diagnosis::CrashRecord record;
  record.code = diagnosis::ExceptionCodeOfSignal(SIGSEGV);
  record.address = reinterpret_cast<const void*>(std::uintptr_t{0x10});
  record.frames[0] = reinterpret_cast<void*>(std::uintptr_t{0x20});
  record.frame_count = 1;
  const auto params = diagnosis::SecondCrashParams(record, "1.0.0.0");
  EXPECT_EQ(params.at("extra_code"), "Unknown|0x0|0x10");
  EXPECT_EQ(params.at("detail_code_0"), "Unknown|32");
  EXPECT_EQ(params.at("code"), "3221225477");
  EXPECT_EQ(diagnosis::FirstCrashParams(record, "1.0.0.0"),
            (base::EventParams{{"code", "3221225477"}, {"type", "0"}, {"installer_version", "1.0.0.0"}}));
}

}  // namespace

/*
 * Tests process lookup by name, command-line reading, CPU sampling and locale tags, using copies
 * of a helper program placed under drive_c of the environment root. Child owns one copy's process
 * and kills and reaps it on destruction, so a failed check leaves no process behind. The tests
 * cover several rules. Lookups compare whole executable names without regard to case.
 * GetProcessCommandLine needs arguments and returns at most 260 units. ProcessCpuUsage measures
 * only between samples at least 250 ms apart and hands the last share to callers that find it
 * busy.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process_util.h"
#include "base/user_locale.h"
#include "platform/env_root.h"
#include "platform/launch.h"
#include "platform/wide.h"
#include "support/child_process.h"

namespace fs = std::filesystem;


namespace {

// Helper program path, fixed by the build through the macro.
const fs::path kHelper = PELRIN_PROCESS_HELPER;

// The helper, copied to C:\PelrinTest\<name>, started with `arguments`
// (the program path quoted on the command line we give).
struct Child {
  WString path;
  platform::ProcessHandle process;
  Child() = default;
  Child(Child&&) = default;
  // Waits without limit after SIGKILL, so the child is reaped before the destructor returns.
  ~Child() {
    if (process) {
      kill(static_cast<pid_t>(process.pid()), SIGKILL);
      process.Wait(platform::INFINITE);
    }
  }
};

Child StartCopy(const std::string& name, const WString& arguments) {
  Child c;
  c.path = test_support::CopyProgram(kHelper, platform::EnvRoot() / "drive_c" / "PelrinTest" / name);
  // The program path is quoted whether or not it holds a blank, and arguments follow after one
  // space.
  WString line = u"\"" + c.path + u"\"";
  if (!arguments.empty()) line += u" " + arguments;
  platform::LaunchResult r = platform::CreateProcess(u"", line, platform::LaunchOptions{});
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot return a Child; callers check
  // child.process themselves.
  EXPECT_EQ(r.error, platform::ERROR_SUCCESS);
  c.process = std::move(r.process);
  return c;
}

}  // namespace

TEST(ProcessByName, FindsLongExecutableNamesWithoutRegardToCase) {
  // Names are looked for among all processes of the machine: the test
  // process's id keeps another run of this test out of the search.
  const std::string id = std::to_string(getpid());
  // The pid makes the name unique to this run and pushes it far past 15 characters.
  const WString name = u"PelrinInstallerLongProcessName" + platform::FromUtf8(id) + u".exe";
  Child child = StartCopy(platform::ToUtf8(name), u"sleep 10000");
  ASSERT_TRUE(child.process);
  // A differently cased name must still find the child.
  EXPECT_EQ(GetProcessIdByName(u"pelrininstallerLONGprocessname" + platform::FromUtf8(id) + u".EXE"),
            child.process.pid());
  auto handles = OpenProcessesByName(name);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].pid(), child.process.pid());
  // The kernel's task name is cut at 15 characters; it is not what counts.
  EXPECT_EQ(GetProcessIdByName(u"PelrinInstaller"), 0u);

  // Once the child is killed and reaped, neither lookup finds it.
  kill(static_cast<pid_t>(child.process.pid()), SIGKILL);
  child.process.Wait(platform::INFINITE);
  EXPECT_EQ(GetProcessIdByName(name), 0u);
  EXPECT_TRUE(OpenProcessesByName(name).empty());
}

TEST(ProcessByName, NeverMatchesTheIdleEntryOrAnEmptyName) {
  EXPECT_EQ(GetProcessIdByName(u"[System Process]"), 0u);
  EXPECT_TRUE(OpenProcessesByName(u"").empty());
}

TEST(GetProcessCommandLine, NeedsSomethingAfterTheProgramName) {
  // Programs with and without a blank in their names, each run with or without arguments; only a
  // run with arguments gives a result.
  struct Case {
    const char* exe;
    WString arguments;
    bool result;
  } cases[] = {
      {"with blank.exe", u"", false},
      {"with blank 2.exe", u"sleep 10000", true},
      {"noblank.exe", u"", false},
      {"noblank2.exe", u"sleep 10000 x", true},
  };
  for (const auto& c : cases) {
    Child child = StartCopy(c.exe, c.arguments);
    // On failure the line must be left as it was, so its starting text shows whether it was
    // written.
    WString line = u"unchanged";
    ASSERT_TRUE(test_support::WaitUntilStarted(child.process));
    const bool ok = GetProcessCommandLine(platform::OpenProcess(child.process.pid()), line);
    EXPECT_EQ(ok, c.result) << c.exe << " " << platform::ToUtf8(c.arguments);
    if (c.result) {
      // The program part is expected quoted only when the executable name holds a blank, although
      // StartCopy always passed it quoted.
      const bool quoted = std::string(c.exe).find(' ') != std::string::npos;
      const WString program = quoted ? u"\"" + child.path + u"\"" : child.path;
      EXPECT_EQ(line, program + u" " + c.arguments);
    } else {
      EXPECT_EQ(line, u"unchanged");
    }
  }
}

TEST(GetProcessCommandLine, IsCutAt260Units) {
  // 400 filler units push the line well past 260, so the result is the first 260 units of the full
  // line with the program path unquoted.
  const WString filler(400, u'x');
  Child child = StartCopy("long.exe", u"sleep 10000 " + filler);
  ASSERT_TRUE(test_support::WaitUntilStarted(child.process));
  WString line;
  ASSERT_TRUE(GetProcessCommandLine(platform::OpenProcess(child.process.pid()), line));
  EXPECT_EQ(line.size(), 260u);
  EXPECT_EQ(line, (child.path + u" sleep 10000 " + filler).substr(0, 260));
}

TEST(ProcessCpuUsage, MeasuresOnlyAfterTwoSamplesApart) {
  ProcessCpuUsage usage(platform::GetCurrentProcessId());
  // The first Sample only records a starting point and sets last_tick.
  EXPECT_EQ(usage.Sample(), ProcessCpuUsage::kNotMeasured);
  EXPECT_NE(usage.last_tick, 0u);
  // Within 250 ms nothing is sampled again.
  EXPECT_EQ(usage.Sample(), ProcessCpuUsage::kNotMeasured);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  // A share of all processors together: on a busy many-core machine one
  // spinning thread may well round down to 0.
  const std::uint16_t share = usage.Sample();
  // Sampling again at once returns the stored share rather than kNotMeasured.
  EXPECT_LE(share, 100u);
  EXPECT_EQ(usage.Sample(), share);

  // A caller arriving while another samples gets the last share at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::uint64_t tick = usage.last_tick;
  // Setting busy makes Sample act as if another caller were sampling: it returns the last share
  // without a new sample, leaves last_tick alone and does not clear busy.
  usage.busy = 1;
  EXPECT_EQ(usage.Sample(), share);
  EXPECT_EQ(usage.last_tick, tick);
  EXPECT_EQ(usage.busy.load(), 1);
}

TEST(UserLocale, IsLanguageAndCountryOrTheDefault) {
  // LC_ALL and LC_MESSAGES are cleared so that LANG decides. A missing language or country part
  // becomes DEFAULT_VALUE, and C gives neither part.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(GetUserCountryCode(), u"CN");
  EXPECT_EQ(GetUserLocaleTag(), u"zh-CN");
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(GetUserCountryCode(), u"DEFAULT_VALUE");
  EXPECT_EQ(GetUserLocaleTag(), u"DEFAULT_VALUE-DEFAULT_VALUE");
  setenv("LANG", "ja", 1);
  EXPECT_EQ(GetUserLocaleTag(), u"ja-DEFAULT_VALUE");
}

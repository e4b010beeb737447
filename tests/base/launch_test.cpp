/*
 * Checks the launch helpers by starting real programs: a helper built for the tests, copies of
 * /bin/sh and /bin/sleep placed under the environment root's Program Files, and missing paths.
 * Each test compares the Windows-style error or exit code that comes back. It also checks whether
 * an exit code was written through the out parameter.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "base/launch.h"
#include "base/process_util.h"
#include "platform/env_root.h"
#include "platform/paths.h"
#include "platform/win_error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;


namespace {

// The helper's host path comes from the PELRIN_PROCESS_HELPER macro.
const fs::path kHelper = PELRIN_PROCESS_HELPER;

WString HelperPath() { return platform::ToWindowsPath(kHelper); }

// The system shell: it starts in a moment even on a loaded machine, where a
// sanitizer build of the helper may take seconds, more than the 5 s the
// launch functions wait.
const fs::path kShell = "/bin/sh";

WString CopyOfShell(const char* name) {
  // Copies the shell under the emulated drive C, so the launch functions see it at a Program Files
  // path with the given name.
  return test_support::CopyProgram(kShell, platform::EnvRoot() / "drive_c" / "Program Files" / "Velmora" / name);
}

}  // namespace

TEST(ShellExecuteForExitCode, GivesTheExitCodeOr259ForAChildStillRunning) {
  EXPECT_EQ(ShellExecuteForExitCode(u"", u"", u""), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ShellExecuteForExitCode(u"C:\\no\\such.exe", u"", u""), platform::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ShellExecuteForExitCode(platform::ToWindowsPath(kShell), u"-c \"exit 3\"", u""), 3u);

  const WString slow = test_support::CopyProgram(
      "/bin/sleep", platform::EnvRoot() / "drive_c" / "Program Files" / "Velmora" / "SlowSetup.exe");
  const auto start = std::chrono::steady_clock::now();
  // Sleeping 15 s outlasts the wait, so the result is STILL_ACTIVE. The elapsed-time check shows
  // that the call waited about 5 s instead of returning at once.
  EXPECT_EQ(ShellExecuteForExitCode(slow, u"15", u""), platform::STILL_ACTIVE);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  const std::uint32_t pid = GetProcessIdByName(u"SlowSetup.exe");
  ASSERT_NE(pid, 0u);
  // The sleeper is still running after the call, so the test finds it by name and kills it.
  kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(ShellExecuteAndWait, StoresTheExitCodeOnlyWhereOneIsWanted) {
  EXPECT_EQ(ShellExecuteAndWait(u"", u"", nullptr, true, u"", 1, 1000), platform::ERROR_FILE_NOT_FOUND);
  // Waiting without a place for the exit code.
  EXPECT_EQ(ShellExecuteAndWait(HelperPath(), u"exit 5", nullptr, true, u"", 1, 10000), 0u);
  std::uint32_t code = 0;
  EXPECT_EQ(ShellExecuteAndWait(HelperPath(), u"exit 5", &code, true, u"", 1, 10000), 0u);
  EXPECT_EQ(code, 5u);
  code = 77;
  EXPECT_EQ(ShellExecuteAndWait(HelperPath(), u"exit 5", &code, false, u"", 1, 10000), 0u);
  // With the flag false, code keeps its 77 even though the child exited with 5.
  EXPECT_EQ(code, 77u);
  EXPECT_EQ(ShellExecuteAndWait(HelperPath(), u"sleep 500", &code, true, u"", 1, 50), 0u);
  // A 50 ms timeout ends the wait while the helper sleeps. The call still returns 0 and stores
  // STILL_ACTIVE.
  EXPECT_EQ(code, platform::STILL_ACTIVE);
}

TEST(RunUnelevated, StartsNothingForAMissingProgram) {
  std::uint32_t code = 77;
  EXPECT_EQ(RunUnelevated(u"", u"", &code), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RunUnelevated(u"C:\\Program Files\\Velmora\\missing.exe", u"exit 0", &code),
            platform::ERROR_FILE_NOT_FOUND);
  // Neither failing call wrote to code.
  EXPECT_EQ(code, 77u);
  const WString spaced = CopyOfShell("run me.exe");
  EXPECT_EQ(RunUnelevated(spaced, u"-c \"exit 9\"", &code), 0u);
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(RunUnelevated(spaced, u"-c \"exit 9\""), 0u);
}

TEST(StartDetachedProcess, StartsInItsOwnSessionWithoutWaiting) {
  test_support::TempDir tmp;
  const fs::path out = tmp.path() / "record.txt";
  platform::ProcessHandle child = StartDetachedProcess(HelperPath(), u"record " + platform::ToWindowsPath(out));
  ASSERT_TRUE(child);
  ASSERT_TRUE(test_support::WaitForFile(out));
  EXPECT_NE(test_support::ReadFile(out).find("own_session=1"), std::string::npos);
  EXPECT_FALSE(StartDetachedProcess(u"C:\\missing.exe", u""));
}

TEST(RegisterDllSilently, StartsNothing) {
  EXPECT_EQ(RegisterDllSilently(u"C:\\Program Files\\Velmora\\Pelrin\\a b.dll"), -1);
}

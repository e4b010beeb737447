/*
 * Tests the process layer against real children: the helper program, or a copy of it, is started
 * through CreateProcess with a Windows command line. The child is then found in process snapshots,
 * waited on and read back for its command line, and the tests also read the system's and their own
 * CPU times.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/command_line.h"
#include "platform/env_root.h"
#include "platform/launch.h"
#include "platform/process.h"
#include "support/child_process.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

const fs::path kHelper = PELRIN_PROCESS_HELPER;

// The helper's host path as the environment's Windows path, for use as the first word of a command
// line.
WString HelperPath() { return ToWindowsPath(kHelper); }

ProcessHandle Start(const WString& command_line) {
  // An empty application name lets the first word of the command line name the program; EXPECT
  // rather than ASSERT means a failed start still returns an empty handle.
  LaunchResult r = CreateProcess(u"", command_line, LaunchOptions{});
  EXPECT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_TRUE(r.process);
  return std::move(r.process);
}

}  // namespace

TEST(ProcessSnapshot, StartsWithTheIdleProcessAndListsUsByFileName) {
  auto snapshot = SnapshotProcesses();
  ASSERT_GE(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].pid, 0u);
  EXPECT_EQ(snapshot[0].exe_file, u"[System Process]");
  bool found_self = false;
  for (const auto& e : snapshot) {
    if (e.pid == GetCurrentProcessId()) {
      found_self = true;
      EXPECT_EQ(e.exe_file, u"platform_process_tests");
    }
  }
  EXPECT_TRUE(found_self);
}

TEST(ProcessSnapshot, KeepsNamesLongerThanTheKernelTaskName) {
  // The kernel keeps a task name of at most 15 characters, so this 32-character file name comes
  // back whole only if the snapshot takes it from somewhere else.
  const fs::path exe = EnvRoot() / "drive_c" / "Program Files" / "PelrinVeryLongExecutableName.exe";
  const WString path = test_support::CopyProgram(kHelper, exe);
  ProcessHandle child = Start(u"\"" + path + u"\" sleep 10000");
  bool found = false;
  for (const auto& e : SnapshotProcesses()) {
    if (e.pid == child.pid()) {
      EXPECT_EQ(e.exe_file, u"PelrinVeryLongExecutableName.exe");
      found = true;
    }
  }
  EXPECT_TRUE(found);
  kill(static_cast<pid_t>(child.pid()), SIGKILL);
}

TEST(ProcessHandle, WaitsAndReportsExitCodes) {
  ProcessHandle quick = Start(HelperPath() + u" exit 7");
  EXPECT_EQ(quick.Wait(INFINITE), WAIT_OBJECT_0);
  std::uint32_t code = 0;
  ASSERT_TRUE(quick.GetExitCode(&code));
  EXPECT_EQ(code, 7u);

  ProcessHandle slow = Start(HelperPath() + u" sleep 10000");
  EXPECT_EQ(slow.Wait(50), WAIT_TIMEOUT);
  ASSERT_TRUE(slow.GetExitCode(&code));
  EXPECT_EQ(code, STILL_ACTIVE);
  kill(static_cast<pid_t>(slow.pid()), SIGKILL);
  // SIGKILL is 9, so the exit code read below is 137, the 128 + signal form.
  EXPECT_EQ(slow.Wait(5000), WAIT_OBJECT_0);
  ASSERT_TRUE(slow.GetExitCode(&code));
  EXPECT_EQ(code, 128u + SIGKILL);

  ProcessHandle empty;
  // A default-constructed handle holds no process: waiting fails at once instead of timing out.
  EXPECT_EQ(empty.Wait(0), WAIT_FAILED);
  EXPECT_FALSE(empty.GetExitCode(&code));
}

TEST(ProcessHandle, ClosingARunningChildLeavesNoZombie) {
  ProcessId pid = 0;
  {
    ProcessHandle child = Start(HelperPath() + u" sleep 100");
    pid = child.pid();
  }
  // A zombie keeps its /proc entry until it is reaped, so the entry vanishing shows that dropping
  // the handle left no unreaped child.
  const fs::path proc = "/proc/" + std::to_string(pid);
  EXPECT_TRUE(test_support::WaitFor([&] { return !fs::exists(proc); }));
}

TEST(ProcessHandle, OpenRefusesIdsWithoutAProcess) {
  WinError error = 0;
  // 0 is the idle entry of the snapshot and 0x7FFFFFF0 lies above any pid Linux hands out, so
  // neither names a process.
  EXPECT_FALSE(OpenProcess(0, PROCESS_ALL_ACCESS, &error));
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(OpenProcess(0x7FFFFFF0, PROCESS_ALL_ACCESS, &error));
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  ProcessHandle self = OpenProcess(GetCurrentProcessId(), PROCESS_ALL_ACCESS, &error);
  EXPECT_TRUE(self);
  std::uint32_t code = 0;
  ASSERT_TRUE(self.GetExitCode(&code));
  EXPECT_EQ(code, STILL_ACTIVE);
}

TEST(ProcessCommandLine, ComesBackAsTheWindowsCommandLineItWasGiven) {
  const fs::path exe = EnvRoot() / "drive_c" / "Program Files" / "Velmora" / "cmd line.exe";
  const WString path = test_support::CopyProgram(kHelper, exe);
  const WString line = u"\"" + path + u"\" sleep 10000 \"two words\" say\\\"hi \"\u4e2d\u6587\"";
  ProcessHandle child = Start(line);
  ASSERT_TRUE(test_support::WaitUntilStarted(child));
  auto read = ReadProcessCommandLine(OpenProcess(child.pid()));
  ASSERT_TRUE(read);
  // The read line is the split arguments joined again, not the given text byte for byte; splitting
  // either one gives the same arguments, including the quoted space, the escaped quote and the
  // Chinese word.
  EXPECT_EQ(*read, JoinCommandLine(SplitCommandLine(line)));
  EXPECT_EQ(SplitCommandLine(*read), SplitCommandLine(line));
  kill(static_cast<pid_t>(child.pid()), SIGKILL);
  child.Wait(INFINITE);
  // Once the child is reaped, its command line can no longer be read.
  EXPECT_FALSE(ReadProcessCommandLine(child));
}

TEST(ProcessTimes, GrowWithWork) {
  std::uint64_t idle1, kernel1, user1, idle2, kernel2, user2;
  ASSERT_TRUE(GetSystemTimes(&idle1, &kernel1, &user1));
  // Kernel time includes idle time, as GetSystemTimes reports it on Windows, so it is never below
  // it.
  EXPECT_GE(kernel1, idle1);
  ProcessHandle self = OpenProcess(GetCurrentProcessId());
  std::uint64_t pk1, pu1, pk2, pu2;
  ASSERT_TRUE(GetProcessTimes(self, &pk1, &pu1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(120);
  // volatile keeps the compiler from dropping the 120 ms busy loop, which must really use CPU for
  // both counters to grow.
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  ASSERT_TRUE(GetSystemTimes(&idle2, &kernel2, &user2));
  ASSERT_TRUE(GetProcessTimes(self, &pk2, &pu2));
  EXPECT_GT(kernel2 + user2, kernel1 + user1);
  EXPECT_GT(pk2 + pu2, pk1 + pu1);
  // Our share of the machine cannot exceed the whole machine.
  EXPECT_LE((pk2 + pu2) - (pk1 + pu1), (kernel2 + user2) - (kernel1 + user1) + 2 * 100'000);
  const std::uint64_t t1 = GetTickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // 29 rather than 30 leaves one tick of slack for rounding.
  EXPECT_GE(GetTickCount64() - t1, 29u);
}

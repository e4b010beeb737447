#pragma once
// The one way tests start and wait for a second process: one of our own
// programs (ChildProcess), or a forked copy of the test running a function
// (ChildProcess::Fork). A child still running when its object goes away is
// killed and reaped, so no test leaves one behind.
//
// Threading: one thread owns a ChildProcess; objects may be moved.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/unprivileged_user.h"
#include "support/wait_for.h"

namespace test_support {

class ChildProcess {
 public:
  enum class Output {
    kInherit,  // the child writes to the test's own output
    kCapture,  // the child's standard output comes back through ReadLine
  };

  // Starts `program` with `args` (argv[0] is `program`) and this process's
  // environment; as `run_as` when given (support/unprivileged_user.h: the
  // program, its folders and what it reads must be open to that user).
  // started() tells whether it ran.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, Output output = Output::kInherit,
               const std::optional<UnprivilegedUser>& run_as = std::nullopt);
  // Runs `body` in a forked copy of this test, which then exits with the
  // result of `body` (never running the rest of the test). With kCapture,
  // what `body` writes to its standard output comes back through ReadLine.
  // Forked from a process with threads, the copy may find a lock one of
  // them held: fork before starting any.
  [[nodiscard]] static ChildProcess Fork(const std::function<int()>& body, Output output = Output::kInherit);

  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line of the captured output without its newline; nothing when
  // none comes in time or the child closed its output.
  [[nodiscard]] std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kDefaultWaitMs);
  // The rest of the captured output, up to the child closing it or the
  // timeout.
  [[nodiscard]] std::string ReadToEnd(std::chrono::milliseconds timeout = kDefaultWaitMs);
  // Sends `signal` to a child that has not been reaped; true when sent.
  bool Signal(int signal);
  // SIGKILL, then reap.
  void Kill();
  // The exit status (or 128 + signal number) once the child ended; -1 when
  // it still runs after `timeout` (it keeps running).
  int Wait(std::chrono::milliseconds timeout = kDefaultWaitMs);

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// Runs `program` with `args` to its end, at most kCommandTimeoutMs
// (support/temp_dir.h); its exit status (or 128 + signal number), -1 when it
// could not run or did not end (it is then killed).
int RunProgram(const std::string& program, const std::vector<std::string>& args);

// Waits until a process just started shows its command line: for a moment
// after the start (a program that re-executes itself while it sets up, as
// sanitizer builds do) /proc has none to show.
bool WaitUntilStarted(const platform::ProcessHandle& process, std::chrono::milliseconds timeout = kDefaultWaitMs);

// Whether the process is stopped (by SIGSTOP or a tracer) right now.
bool IsStopped(pid_t pid);

// For a test that leaves the process what no test can undo (a display lost
// for the process's life): true when the test is the only one this process
// runs, and the caller goes on. Otherwise the test runs again, alone, in a
// child process of this test binary, whose output a failure shows, and false
// comes back: the caller returns at once.
[[nodiscard]] bool RunsAlone();

// Copies the program `host_program` to `host_target` (an executable file) and
// returns the target's Windows path.
std::u16string CopyProgram(const std::filesystem::path& host_program, const std::filesystem::path& host_target);

}  // namespace test_support

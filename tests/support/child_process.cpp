/*
 * Starts child processes for tests and reads what they write to standard output. The constructor
 * starts a program, with posix_spawn or, to run as another user, with fork and execve; Fork
 * instead runs a function in a forked copy of this process. With Output::kCapture the child's
 * stdout goes into a close-on-exec pipe whose read end the object keeps. ReadLine and ReadToEnd
 * share the pending_ buffer, so bytes read past one line are handed to the next call. Wait reaps
 * the child and caches its status, after which Signal and Kill do nothing, and the destructor
 * kills a child not yet reaped. RunCommand, RunProgram, RunsAlone and the other helpers are built
 * on this class.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/paths.h"
#include "platform/signal_dispositions.h"
#include "support/proc_files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace test_support {
namespace {

// How long Kill waits to reap a child after SIGKILL.
constexpr std::chrono::milliseconds kReapAfterKillMs{30000};

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, Output output,
                           const std::optional<UnprivilegedUser>& run_as) {
  int fds[2] = {-1, -1};
  // If the pipe cannot be made, no child is started.
  if (output == Output::kCapture && pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into all, which must outlive the spawn call; all[0] is the program
  // itself.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (run_as) {
    // posix_spawn cannot change the user: fork, and only async-signal-safe
    // steps before exec.
    const pid_t pid = fork();
    if (pid == 0) {
      platform::ResetSignalsBeforeExec();
      if (output == Output::kCapture && dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
      if (!BecomeUser(*run_as)) _exit(127);
      execve(program.c_str(), argv.data(), environ);
      _exit(127);
    }
    // If fork fails, pid_ is left unchanged and no child counts as started.
    if (pid > 0) pid_ = pid;
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is redirected. The pipe's own descriptors are close-on-exec, so they close in
    // the child at exec while the duplicated stdout stays open.
    if (output == Output::kCapture) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // As a user's shell starts it: whatever this test process ignores or
    // blocks (an in-process server ignores SIGPIPE) is not handed on.
    const platform::DefaultSignalsSpawnAttr started_as_by_a_user;
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, started_as_by_a_user.get(), argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The parent closes its write end so that reads see end of file once the child's copy closes.
  if (output == Output::kCapture) {
    close(fds[1]);
    out_fd_ = fds[0];
  }
}

ChildProcess ChildProcess::Fork(const std::function<int()>& body, Output output) {
  ChildProcess child;
  int fds[2] = {-1, -1};
  if (output == Output::kCapture && pipe2(fds, O_CLOEXEC) != 0) return child;
  // Output this process still buffers would go out a second time, from the
  // copy, once the copy flushes its own.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (output == Output::kCapture) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    const int status = body();
    std::fflush(stdout);
    // _exit does not flush stdio and skips this copy's exit handlers and static destructors, so
    // stdout is flushed just before it.
    _exit(status);
  }
  if (output == Output::kCapture) {
    close(fds[1]);
    // When fork fails, the read end is closed as well, so the descriptor does not leak.
    if (pid > 0) {
      child.out_fd_ = fds[0];
    } else {
      close(fds[0]);
    }
  }
  child.pid_ = pid;
  return child;
}

// The moved-from object is left with pid -1 and fd -1, so its destructor neither kills nor closes
// anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      pending_(std::move(other.pending_)),
      status_(std::move(other.status_)) {}

ChildProcess::~ChildProcess() {
  // A child that was never reaped is killed and reaped here rather than left running after the
  // test.
  if (pid_ > 0 && !status_) Kill();
  if (out_fd_ >= 0) close(out_fd_);
}

// Returns one line without its newline and keeps any bytes after it for the next call. On timeout,
// end of file or a read error it returns nullopt, and a partial line stays in pending_.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // An empty or interrupted poll loops back and recomputes the time left.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads until end of file, a read error or the deadline, then returns and empties everything
// buffered, including bytes ReadLine left behind. The descriptor stays open.
std::string ChildProcess::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return std::exchange(pending_, std::string());
}

// Once the child is reaped its pid may belong to another process, so no signal is sent after that.
bool ChildProcess::Signal(int signal) { return pid_ > 0 && !status_ && kill(pid_, signal) == 0; }

void ChildProcess::Kill() {
  if (!Signal(SIGKILL)) return;
  Wait(kReapAfterKillMs);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  WaitFor(
      [this] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // A normal exit gives its code, and death by a signal gives 128 plus the signal, like a
        // shell: a child killed by SIGKILL (9) yields 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      timeout);
  // -1 when the child did not end within the timeout.
  return status_ ? *status_ : -1;
}

// Only the command's stdout is captured unless the command itself redirects stderr, as Run in the
// script test does with 2>&1. It returns -1 when the shell cannot be started.
int RunCommand(const std::string& command, std::string* out) {
  ChildProcess shell("/bin/sh", {"-c", command}, ChildProcess::Output::kCapture);
  if (!shell.started()) return -1;
  std::string text = shell.ReadToEnd(kCommandTimeoutMs);
  const int status = shell.Wait(kCommandTimeoutMs);
  if (out) *out = std::move(text);
  return status;
}

std::string InstalledProgram(const std::string& name) {
  std::string path;
  // The name is single-quoted for the shell, and the newline command -v ends its output with is
  // trimmed.
  if (RunCommand("command -v '" + name + "'", &path) != 0) return {};
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess child(program, args);
  if (!child.started()) return -1;
  return child.Wait(kCommandTimeoutMs);
}

bool WaitUntilStarted(const platform::ProcessHandle& process, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        // Until it has run exec, a spawned child is still a copy of this test
        // program, command line included: wait until its program is another.
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe", ec);
        // Comparing with this test program's own exe tells a child that has not yet run exec from
        // one that has.
        if (ec || exe == std::filesystem::read_symlink("/proc/self/exe", ec)) return false;
        const auto line = platform::ReadProcessCommandLine(process);
        return line && !line->empty();
      },
      timeout);
}

bool IsStopped(pid_t pid) {
  const char state = ProcessState(pid);
  // Both stop letters count: T for a stop by signal, t for a stop under tracing.
  return state == 'T' || state == 't';
}

// An existing target is overwritten, and owner read, write and execute are set so the copy can
// run.
std::u16string CopyProgram(const std::filesystem::path& host_program, const std::filesystem::path& host_target) {
  std::filesystem::create_directories(host_target.parent_path());
  std::filesystem::copy_file(host_program, host_target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(host_target, std::filesystem::perms::owner_all);
  return platform::ToWindowsPath(host_target);
}

// Returns true when the current test is the only one selected. Otherwise it runs this test binary
// again, filtered to this one test, expects that run to exit 0, and returns false so the caller
// skips its own body.
bool RunsAlone() {
  // As long as ctest gives a test case: a child that hangs fails here.
  constexpr std::chrono::minutes kAloneTestLimit{5};
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == 1) return true;
  const testing::TestInfo* info = unit.current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ChildProcess alone(self.string(), {"--gtest_filter=" + name}, ChildProcess::Output::kCapture);
  const std::string output = alone.ReadToEnd(kAloneTestLimit);
  EXPECT_EQ(alone.Wait(kAloneTestLimit), 0) << name << " alone:\n" << output;
  return false;
}

}  // namespace test_support

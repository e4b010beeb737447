/*
 * Gives a Windows-like view of host processes, read from /proc: a sorted process snapshot, command
 * lines, per-process and system CPU times, and a tick count since boot. ProcessHandle owns a
 * pidfd, and Wait and GetExitCode poll it. For a child taken with AdoptChildProcess, they also
 * reap it with waitid and cache the exit code. Handles from OpenProcess are not children, so they
 * learn only that the process ended and report code 0. Per-process reads go through
 * ReadWhileAlive, so a reused pid cannot return another process's data.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/command_line.h"
#include "platform/host_root.h"
#include "platform/signal_stack.h"

namespace platform {
namespace {

// Windows times count in 100-nanosecond units, ten million per second.
constexpr std::uint64_t kHundredNsPerSecond = 10'000'000;
constexpr char kIdleProcessName[] = "[System Process]";
// The kernel appends this to the exe link target when the executable was deleted. It is stripped
// so only the file name remains.
constexpr char kDeletedSuffix[] = " (deleted)";

std::string ProcPath(ProcessId pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::string LastPathComponent(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The fields of /proc/<pid>/stat after the task name, which may itself hold
// blanks and parentheses: [0] is the state (field 3 of proc(5)).
std::optional<std::vector<std::string>> ReadStatFields(ProcessId pid, std::string* task_name) {
  auto text = ReadWholeFile(ProcPath(pid, "stat"));
  if (!text) return std::nullopt;
  // The task name may itself contain ')', so the last ')' ends it. Example: "12 (a) b) S 1 ..."
  // gives task "a) b", [0] "S" and [1] "1".
  size_t open = text->find('(');
  size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (task_name) *task_name = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // At least 13 fields guarantee the indices [11] and [12] that GetProcessTimes reads.
  if (fields.size() < 13) return std::nullopt;
  return fields;
}

std::uint64_t TicksToHundredNs(std::uint64_t ticks) {
  // Clock ticks per second, asked once, with 100 when sysconf fails. At 100 Hz a tick is 100000
  // units, so 250 ticks become 25000000, which is 2.5 seconds.
  static const long hz = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return ticks * (kHundredNsPerSecond / static_cast<std::uint64_t>(hz));
}

std::string ExeFileName(ProcessId pid, const std::string& task_name) {
  char buf[PATH_MAX];
  ssize_t n = readlink(ProcPath(pid, "exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    const size_t suffix = sizeof kDeletedSuffix - 1;
    if (target.size() > suffix && target.compare(target.size() - suffix, suffix, kDeletedSuffix) == 0) {
      target.resize(target.size() - suffix);
    }
    return LastPathComponent(target);
  }
  // When the link cannot be read, the name comes from the first NUL-terminated argument of
  // cmdline, and failing that from the task name.
  if (auto cmdline = ReadWholeFile(ProcPath(pid, "cmdline")); cmdline && !cmdline->empty()) {
    std::string first = cmdline->substr(0, cmdline->find('\0'));
    if (!first.empty()) return LastPathComponent(first);
  }
  return task_name;
}

// True when the process behind the pidfd has ended (or the fd is unusable).
bool HasEnded(int fd) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  int r;
  do {
    // A zero timeout only asks, without waiting. A pidfd is readable once its process has ended,
    // and a poll error other than EINTR also counts as ended.
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }

std::uint32_t ExitCodeFrom(const siginfo_t& si) {
  // A normal exit gives its status. Death by a signal gives 128 plus the signal number, so SIGKILL
  // (9) gives 137.
  if (si.si_code == CLD_EXITED) return static_cast<std::uint32_t>(si.si_status);
  return 128u + static_cast<std::uint32_t>(si.si_status);
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  std::vector<ProcessId> pids;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long v = std::strtoul(e->d_name, &end, 10);
    // Only names that are all digits, non-zero and within 32 bits are taken as processes. Other
    // /proc entries are skipped.
    if (end == e->d_name || *end != '\0' || v == 0 || v > UINT32_MAX) continue;
    pids.push_back(static_cast<ProcessId>(v));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  // The pid 0 pseudo entry comes first, ahead of the sorted real processes.
  out.push_back(ProcessEntry{0, 0, FromUtf8(kIdleProcessName)});
  for (ProcessId pid : pids) {
    std::string task_name;
    auto fields = ReadStatFields(pid, &task_name);
    if (!fields) continue;  // ended meanwhile
    ProcessEntry entry;
    entry.pid = pid;
    entry.parent_pid = static_cast<ProcessId>(std::strtoul((*fields)[1].c_str(), nullptr, 10));
    entry.exe_file = FromUtf8(ExeFileName(pid, task_name));
    out.push_back(std::move(entry));
  }
  return out;
}

ProcessHandle::ProcessHandle(int pidfd, ProcessId pid, bool child) : fd_(pidfd), pid_(pid), child_(child) {}

ProcessHandle::~ProcessHandle() { Close(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    pid_ = other.pid_;
    child_ = other.child_;
    ended_ = other.ended_;
    exit_code_ = other.exit_code_;
    // The source gives up its descriptor and its child role, so its destructor neither closes the
    // descriptor nor reaps the child.
    other.fd_ = -1;
    other.child_ = false;
  }
  return *this;
}

bool ProcessHandle::Reap(bool block) {
  siginfo_t si{};
  int r;
  do {
    // With WNOHANG, a running child makes waitid return 0 with si_pid left 0, which is why `si` is
    // zeroed first.
    r = waitid(P_PIDFD, static_cast<id_t>(fd_), &si, WEXITED | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Reaped elsewhere: the code is gone.
    child_ = false;
    ended_ = true;
    // When waitid fails, for example because the child was waited for elsewhere, the process is
    // marked ended with code 0.
    exit_code_ = 0;
    return true;
  }
  if (si.si_pid == 0) return false;  // still running
  child_ = false;
  ended_ = true;
  exit_code_ = ExitCodeFrom(si);
  return true;
}

std::uint32_t ProcessHandle::Wait(std::uint32_t timeout_ms) {
  if (fd_ < 0) return WAIT_FAILED;
  if (ended_) return WAIT_OBJECT_0;
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    int wait_ms = -1;
    if (timeout_ms != INFINITE) {
      struct timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The remaining time is recomputed from the monotonic clock on every round, so retries after
      // EINTR do not stretch the total. Example: timeout 500 with 200 spent polls for 300.
      const std::int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
      const std::int64_t left = static_cast<std::int64_t>(timeout_ms) - spent;
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }
    struct pollfd p {};
    p.fd = fd_;
    p.events = POLLIN;
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WAIT_FAILED;
    if (r == 0) {
      // A uint32 timeout can exceed INT_MAX milliseconds. A clamped poll that expires loops and
      // waits for the rest.
      if (wait_ms == INT_MAX) continue;  // a timeout beyond what one poll covers
      return WAIT_TIMEOUT;
    }
    // A child is reaped to learn its exit code. For any other process the code cannot be known, so
    // 0 is given.
    if (child_) {
      Reap(true);
    } else {
      ended_ = true;
      exit_code_ = 0;
    }
    return WAIT_OBJECT_0;
  }
}

bool ProcessHandle::GetExitCode(std::uint32_t* code) {
  if (fd_ < 0) return false;
  if (!ended_) {
    if (child_) {
      // This reap does not block: a running child leaves ended_ false, and STILL_ACTIVE is
      // reported.
      Reap(false);
    } else if (HasEnded(fd_)) {
      ended_ = true;
      exit_code_ = 0;
    }
  }
  *code = ended_ ? exit_code_ : STILL_ACTIVE;
  return true;
}

void ProcessHandle::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // fd_ is cleared first so that a second Close returns at once.
  fd_ = -1;
  if (child_ && !ended_) {
    siginfo_t si{};
    int r;
    do {
      r = waitid(P_PIDFD, static_cast<id_t>(fd), &si, WEXITED | WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && si.si_pid == 0) {
      // Still running: whoever waits for it must not be the caller.
      try {
        // The detached thread owns the descriptor. It blocks until the child exits, which reaps
        // it, and then closes the descriptor.
        std::thread(WithSignalStack([fd] {
          siginfo_t info{};
          while (waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
          }
          close(fd);
        })).detach();
        child_ = false;
        return;
      } catch (...) {
        // No thread to spare: the child stays a zombie until we exit.
      }
    }
  }
  child_ = false;
  close(fd);
}

ProcessHandle OpenProcess(ProcessId pid, std::uint32_t access, WinError* error) {
  auto fail = [&](WinError e) {
    if (error) *error = e;
    return ProcessHandle();
  };
  // The pid must be a positive value that fits pid_t.
  if (pid == 0 || pid > static_cast<ProcessId>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
  // Ending a process is for its owner (or root) only; kill(0) asks exactly that.
  if (kill(static_cast<pid_t>(pid), 0) < 0 && (errno != EPERM || (access & PROCESS_TERMINATE) != 0)) {
    return fail(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
  }
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  // A process that is already gone is reported like an unknown id.
  if (fd < 0) return fail(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : WinErrorFromErrno(errno));
  if (error) *error = ERROR_SUCCESS;
  return ProcessHandle(fd, pid, false);
}

ProcessHandle AdoptChildProcess(ProcessId pid) {
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    // No descriptor to spare: the child still gets reaped, without a handle.
    std::thread(WithSignalStack([pid] {
      while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
      }
    })).detach();
    return ProcessHandle();
  }
  return ProcessHandle(fd, pid, true);
}

ProcessId GetCurrentProcessId() { return static_cast<ProcessId>(getpid()); }

namespace {
// A process-wide read is only trusted when the pidfd shows the process still
// running afterwards: its id cannot have been given to another process then.
template <typename Read>
auto ReadWhileAlive(const ProcessHandle& process, int fd, Read read) -> decltype(read()) {
  // The process is checked before and after the read. decltype(read()) is a std::optional, so
  // nullopt converts to it.
  if (!process || HasEnded(fd)) return std::nullopt;
  auto value = read();
  if (HasEnded(fd)) return std::nullopt;
  return value;
}
}  // namespace

std::optional<WString> ReadProcessCommandLine(const ProcessHandle& process) {
  const int fd = process.native_handle();
  return ReadWhileAlive(process, fd, [&]() -> std::optional<WString> {
    auto text = ReadWholeFile(ProcPath(process.pid(), "cmdline"));
    if (!text) return std::nullopt;
    std::vector<WString> argv;
    size_t pos = 0;
    // Arguments are NUL-terminated, and after the last NUL `pos` reaches the size, so no empty
    // argument is added. Example: "a\0b c\0" gives "a" and "b c".
    while (pos < text->size()) {
      size_t end = text->find('\0', pos);
      if (end == std::string::npos) end = text->size();
      argv.push_back(FromUtf8(std::string_view(*text).substr(pos, end - pos)));
      pos = end + 1;
    }
    return JoinCommandLine(argv);
  });
}

bool GetProcessTimes(const ProcessHandle& process, std::uint64_t* kernel, std::uint64_t* user) {
  const int fd = process.native_handle();
  auto fields = ReadWhileAlive(process, fd, [&] { return ReadStatFields(process.pid(), nullptr); });
  if (!fields) return false;
  // utime and stime are fields 14 and 15 of proc(5), [11] and [12] here.
  *user = TicksToHundredNs(std::strtoull((*fields)[11].c_str(), nullptr, 10));
  *kernel = TicksToHundredNs(std::strtoull((*fields)[12].c_str(), nullptr, 10));
  return true;
}

bool GetSystemTimes(std::uint64_t* idle, std::uint64_t* kernel, std::uint64_t* user) {
  std::ifstream in("/proc/stat");
  std::string label;
  // The first line of /proc/stat, labelled "cpu", sums all CPUs.
  if (!(in >> label) || label != "cpu") return false;
  // user nice system idle iowait irq softirq steal (guest time is in user).
  std::uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) return false;
  }
  // iowait counts as idle. Kernel time includes idle, irq, softirq and steal, as Windows kernel
  // time includes idle, so busy time is kernel plus user minus idle.
  const std::uint64_t idle_ticks = v[3] + v[4];
  *idle = TicksToHundredNs(idle_ticks);
  *kernel = TicksToHundredNs(v[2] + idle_ticks + v[5] + v[6] + v[7]);
  *user = TicksToHundredNs(v[0] + v[1]);
  return true;
}

std::uint64_t GetTickCount64() {
  struct timespec ts {};
  // CLOCK_BOOTTIME keeps counting through suspend. The result is milliseconds since boot.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

bool KillProcessGroup(const ProcessHandle& process) {
  if (!process || process.pid() <= 0) return false;
  // A negative pid signals the process group with that id. This reaches anything only when the
  // process leads its own group, and it fails when no such group exists.
  return ::kill(-static_cast<pid_t>(process.pid()), SIGKILL) == 0;
}

}  // namespace platform

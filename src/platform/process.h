#pragma once
// Processes of the host seen as Windows processes: a Toolhelp-like snapshot
// from /proc, process handles, exit codes, command lines and CPU times.
//
// A ProcessHandle is a pidfd: it keeps referring to the same process even when
// its id is reused, becomes signalled when the process ends, and, for a child
// this process started, gives its exit code (STILL_ACTIVE, 259, while it
// runs). A child whose handle is closed before it ended is reaped in the
// background, so no zombie is left behind.
//
// Threading: free functions keep no state and may run on any thread. One
// ProcessHandle is used by one thread at a time; distinct handles are
// independent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wide.h"
#include "platform/win_error.h"

namespace platform {

using ProcessId = std::uint32_t;

// One entry of a process snapshot.
struct ProcessEntry {
  ProcessId pid = 0;
  ProcessId parent_pid = 0;
  // The executable's file name ("Pelrin.exe"), taken from the program file
  // behind /proc/<pid>/exe, so long names are not cut as the kernel's 15-byte
  // task name is. Where that link cannot be read (processes of other users),
  // the file name of the first command-line argument; for kernel threads the
  // task name.
  WString exe_file;
};

// The processes running now, as a Toolhelp snapshot lists them: first the
// system idle process (pid 0, "[System Process]"), then every process of the
// host in ascending pid order. Empty when /proc cannot be read.
std::vector<ProcessEntry> SnapshotProcesses();

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Adopts a pidfd. `child` is true for a process this process started and
  // must reap.
  ProcessHandle(int pidfd, ProcessId pid, bool child);

  explicit operator bool() const { return fd_ >= 0; }
  ProcessId pid() const { return pid_; }
  // The pidfd; owned by the handle.
  int native_handle() const { return fd_; }

  // WaitForSingleObject: WAIT_OBJECT_0 once the process has ended,
  // WAIT_TIMEOUT when `timeout_ms` passed first (INFINITE waits without
  // limit), WAIT_FAILED for an empty handle.
  std::uint32_t Wait(std::uint32_t timeout_ms);

  // GetExitCodeProcess: STILL_ACTIVE while the process runs; after its end
  // the code it exited with (128 + the signal number when a signal ended it,
  // as a shell reports it). The exit code of a process that is not our child
  // cannot be known here and reads as 0. False for an empty handle.
  bool GetExitCode(std::uint32_t* code);

  // Closes the handle; a child that still runs is reaped in the background.
  void Close();

 private:
  bool Reap(bool block);

  int fd_ = -1;
  ProcessId pid_ = 0;
  bool child_ = false;
  bool ended_ = false;
  std::uint32_t exit_code_ = STILL_ACTIVE;
};

// Access rights of OpenProcess.
inline constexpr std::uint32_t PROCESS_TERMINATE = 0x0001;
inline constexpr std::uint32_t PROCESS_VM_READ = 0x0010;
inline constexpr std::uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;
inline constexpr std::uint32_t PROCESS_ALL_ACCESS = 0x001FFFFF;

// OpenProcess: a handle of a running process, or an empty one with the
// reason in `error` (ERROR_INVALID_PARAMETER for a process that does not
// exist; ERROR_ACCESS_DENIED when `access` includes PROCESS_TERMINATE and the
// process is another user's, since only its owner may end it).
ProcessHandle OpenProcess(ProcessId pid, std::uint32_t access = PROCESS_ALL_ACCESS, WinError* error = nullptr);

// The handle of a child this process has just started (and not yet waited
// for). Empty when no descriptor is left; the child is then reaped in the
// background.
ProcessHandle AdoptChildProcess(ProcessId pid);

ProcessId GetCurrentProcessId();

// The process's command line as a Windows program would see it: the
// arguments of /proc/<pid>/cmdline joined by the Windows quoting rules
// (JoinCommandLine). Nothing when the process has ended or its command line
// cannot be read; an empty text for a kernel thread.
std::optional<WString> ReadProcessCommandLine(const ProcessHandle& process);

// GetProcessTimes: kernel and user time the process used, in 100-ns units.
bool GetProcessTimes(const ProcessHandle& process, std::uint64_t* kernel, std::uint64_t* user);

// GetSystemTimes: idle, kernel (idle included, as on Windows) and user time of
// all processors together, in 100-ns units.
bool GetSystemTimes(std::uint64_t* idle, std::uint64_t* kernel, std::uint64_t* user);

// GetTickCount64: milliseconds since the system started.
std::uint64_t GetTickCount64();

// Ends the process group that `process` leads (a child started with
// LaunchOptions::detached) and everything in it, at once. False for an empty
// handle or when no such group exists any more.
bool KillProcessGroup(const ProcessHandle& process);

}  // namespace platform

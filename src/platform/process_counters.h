#pragma once
// Counters and owner of another process, read from /proc, in the shape of the
// Windows calls that ask for them (memory counters, I/O counters, the token
// user, the main module's path), and the question whether any process holds
// a file open.
//
// Every function reads afresh through a ProcessHandle (a pidfd) and trusts
// what it read only when the process still runs afterwards, so a reused
// process id never answers for the process the handle refers to. Stateless;
// any thread.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/process.h"
#include "platform/wide.h"

namespace platform {

// The fields of a process's stat line that the Toolhelp entry and
// GetProcessTimes carry besides the CPU times.
struct ProcessStatFacts {
  ProcessId parent_pid = 0;
  std::uint32_t thread_count = 0;
  std::int32_t base_priority = 0;     // the kernel's priority value
  std::uint64_t creation_time = 0;    // 100-ns units since the system started
};
std::optional<ProcessStatFacts> GetProcessStatFacts(const ProcessHandle& process);

// The process's private memory in KiB: Private_Clean + Private_Dirty of
// /proc/<pid>/smaps_rollup (the pages that only this process maps).
std::optional<std::uint64_t> GetProcessPrivateKb(const ProcessHandle& process);

// GetProcessMemoryInfo's working set: the resident size (VmRSS), in bytes.
std::optional<std::uint64_t> GetProcessWorkingSetBytes(const ProcessHandle& process);

// GetProcessIoCounters' read + write transfer counts: the bytes the process
// read and wrote through any file or device (rchar + wchar of
// /proc/<pid>/io). Nothing for other users' processes unless the caller may
// trace them.
std::optional<std::uint64_t> GetProcessIoTransferBytes(const ProcessHandle& process);

// The real user id of the process (the first Uid of /proc/<pid>/status).
std::optional<std::uint32_t> GetProcessOwnerUid(const ProcessHandle& process);

// The account name of a user id (the token user's LookupAccountSid name);
// empty when the id has no name.
WString AccountNameOfUid(std::uint32_t uid);

// The real user id of this process.
std::uint32_t GetCurrentUid();

// K32GetModuleFileNameExW of the main module: the Windows path of the host
// file behind /proc/<pid>/exe. Nothing when the link cannot be read (other
// users' processes without the right to trace them, kernel threads).
std::optional<WString> GetProcessImagePath(const ProcessHandle& process);

// True when any process of the host has `host_file` open (one of its file
// descriptors refers to the same device and inode). Descriptor tables that
// cannot be read (other users' processes without the right) are not seen.
bool IsFileOpenByAnyProcess(const std::filesystem::path& host_file);

}  // namespace platform

#pragma once
// The process usage snapshot and "system_top.log": the ten processes with the
// most processor time, the ten with the most disk transfer and the ten with
// the largest working set over one second.
//
// A snapshot owns the handle of every process it recorded, so a process that
// ends between the two readings keeps its last values and can still be
// listed. Nothing here shares state with other threads; a snapshot belongs to
// the thread that made it.
//
// Command lines of other users' processes are left empty: they may carry
// tokens and passwords, and the log leaves the machine in the archive.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

#include "platform/process.h"
#include "platform/wide.h"

namespace diagnosis {

struct ProcessInfo {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  std::uint32_t thread_count = 0;
  std::int32_t base_priority = 0;
  std::uint64_t creation_time = 0;  // 100-ns units
  std::uint64_t exit_time = 0;
  std::uint64_t kernel_time = 0;    // replaced at each reading
  std::uint64_t user_time = 0;
  std::uint64_t working_set = 0;    // bytes; 0 when unreadable
  std::uint64_t disk_transfer_total = 0;  // read + write bytes; replaced at each reading
  std::uint64_t disk_rate = 0;      // bytes per second; 0 until the second reading
  double processor_share = 0;       // percent of all processors' time
  WString user_name;
  WString exe_name;
  WString exe_path;
  WString command_line;
  platform::ProcessHandle handle;   // open until the record goes away
  std::uint64_t last_disk_sample = 0;  // ms since system start; 0 when none
};

struct UsageSnapshot {
  std::vector<ProcessInfo> processes;
  std::uint64_t idle_time = 0;
  std::uint64_t kernel_time = 0;  // idle included
  std::uint64_t user_time = 0;
};

// Negative: stop the walk; 0: skip the process; positive: record it.
using SnapshotFilter = std::function<int(const platform::ProcessEntry& entry)>;

// How long LogTop measures.
inline constexpr std::uint32_t kTopWindowMs = 1000;
inline constexpr std::size_t kTopListLength = 10;

// Appends a record for every process the filter admits (never pid 0, never
// a process that cannot be opened). False, with a log line, when no process
// snapshot can be taken; `list` is then unchanged.
[[nodiscard]] bool CreateUsageSnapshot(std::vector<ProcessInfo>& list, const SnapshotFilter& filter);

// The second reading: processor shares and disk rates since the first.
void UpdateUsageSnapshot(UsageSnapshot& snapshot);

// The account name of the process's owner; empty on any failure.
WString GetProcessUserName(const platform::ProcessHandle& process);

// Writes "system_top.log" into `folder` (LF line ends). False only when the
// file cannot be opened.
bool LogTop(const std::filesystem::path& folder);

// The pieces of the above that hold its rules.
// LogTop's filter: 0 for "svchost.exe" in any case, 1 for every other.
int TopLogFilter(const platform::ProcessEntry& entry);
// process delta x 100 / system delta; 0 when the system's time did not advance.
double ProcessorShare(std::uint64_t process_delta, std::uint64_t system_delta);
// (new total - old total) x 1000 / elapsed ms (1 when the clock did not advance).
std::uint64_t DiskRate(std::uint64_t new_total, std::uint64_t old_total, std::uint64_t now_ms,
                       std::uint64_t last_sample_ms);
// The three sections of the top log over `records` (reordered).
void WriteTopSections(std::ostream& out, std::vector<ProcessInfo*> records);

}  // namespace diagnosis

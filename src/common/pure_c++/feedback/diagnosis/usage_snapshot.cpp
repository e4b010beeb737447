/*
 * Measures every process over a one-second window and writes the top lists into system_top.log.
 * LogTop reads the system times and records each admitted process with CreateUsageSnapshot, which
 * keeps an open handle per record. It then waits kTopWindowMs and calls UpdateUsageSnapshot, which
 * turns the differences in system, process and I/O counters into processor shares and disk rates.
 * WriteTopSections sorts the same record pointers once per entry of kTopSections and writes the
 * first kTopListLength of each. All state lives in the snapshot that LogTop owns.
 */
#include "common/pure_c++/feedback/diagnosis/usage_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/process_util.h"
#include "base/text_convert.h"
#include "platform/no_follow_file.h"
#include "platform/process_counters.h"

namespace diagnosis {
namespace {

// Processes of this name, compared without case, are left out of the top log by TopLogFilter.
constexpr char16_t kHiddenProcessName[] = u"svchost.exe";

// One section of the top log: its header, its order and its own lines.
struct TopSection {
  const char* header;
  // Strict greater-than for std::sort, so the largest value is listed first.
  bool (*greater)(const ProcessInfo* a, const ProcessInfo* b);
  void (*write)(std::ostream& out, const ProcessInfo& record);
  // When set, an extra empty line follows the section's entries.
  bool blank_after;
};

void Line(std::ostream& out, const std::string& text) {
  out << text << '\n';
  // Flushing after every line means everything written before a later failure is already in the
  // file.
  out.flush();
}

const TopSection kTopSections[] = {
    {"## ProcessorTime: ",
     [](const ProcessInfo* a, const ProcessInfo* b) { return a->processor_share > b->processor_share; },
     [](std::ostream& out, const ProcessInfo& r) { Line(out, fmt::format("PercentProcessorTime: {:.2f}%", r.processor_share)); },
     true},
    {"## DiskUsage: ",
     [](const ProcessInfo* a, const ProcessInfo* b) {
       // Equal disk rates are ordered by total bytes transferred.
       if (a->disk_rate != b->disk_rate) return a->disk_rate > b->disk_rate;
       return a->disk_transfer_total > b->disk_transfer_total;
     },
     [](std::ostream& out, const ProcessInfo& r) {
       Line(out, fmt::format("DiskUsage: {}", r.disk_rate));
       Line(out, fmt::format("DiskOperations: {}", r.disk_transfer_total));
     },
     true},
    {"## MemoryUsed: ", [](const ProcessInfo* a, const ProcessInfo* b) { return a->working_set > b->working_set; },
     [](std::ostream& out, const ProcessInfo& r) { Line(out, fmt::format("MemoryUsed: {}", r.working_set)); }, false},
};

}  // namespace

int TopLogFilter(const platform::ProcessEntry& entry) {
  return platform::EqualsNoCase(entry.exe_file, kHiddenProcessName) ? 0 : 1;
}

double ProcessorShare(std::uint64_t process_delta, std::uint64_t system_delta) {
  // Example: a process delta of 2,500,000 over a system delta of 10,000,000 gives 25.0; a zero
  // system delta gives 0 instead of dividing.
  if (system_delta == 0) return 0;
  return static_cast<double>(process_delta) * 100.0 / static_cast<double>(system_delta);
}

std::uint64_t DiskRate(std::uint64_t new_total, std::uint64_t old_total, std::uint64_t now_ms,
                       std::uint64_t last_sample_ms) {
  // Example: 3,000,000 more bytes over 1500 ms gives 2,000,000 bytes per second; a clock that did
  // not move counts as 1 ms.
  const std::uint64_t elapsed = now_ms > last_sample_ms ? now_ms - last_sample_ms : 1;
  return (new_total - old_total) * 1000 / elapsed;
}

WString GetProcessUserName(const platform::ProcessHandle& process) {
  auto uid = platform::GetProcessOwnerUid(process);
  return uid ? platform::AccountNameOfUid(*uid) : WString();
}

bool CreateUsageSnapshot(std::vector<ProcessInfo>& list, const SnapshotFilter& filter) {
  const std::vector<platform::ProcessEntry> entries = platform::SnapshotProcesses();
  // An empty process list counts as a failed snapshot; errno is logged and `list` is left
  // untouched.
  if (entries.empty()) {
    LogFormat("CreateToolhelp32Snapshot failed: {}")(errno);
    return false;
  }
  const std::uint32_t own_uid = platform::GetCurrentUid();
  // Most processes belong to a handful of accounts; each is looked up once.
  std::map<std::uint32_t, WString> account_names;
  for (const auto& entry : entries) {
    const int verdict = filter(entry);
    // A negative verdict ends the walk but keeps the records already appended.
    if (verdict < 0) break;
    if (verdict == 0 || entry.pid == 0) continue;
    platform::ProcessHandle handle =
        platform::OpenProcess(entry.pid, platform::PROCESS_QUERY_INFORMATION | platform::PROCESS_VM_READ);
    // Retries with only the limited query right; a process that refuses both is skipped.
    if (!handle) handle = platform::OpenProcess(entry.pid, platform::PROCESS_QUERY_LIMITED_INFORMATION);
    if (!handle) continue;
    ProcessInfo info;
    info.process_id = entry.pid;
    info.parent_process_id = entry.parent_pid;
    info.exe_name = entry.exe_file;
    if (auto facts = platform::GetProcessStatFacts(handle)) {
      info.thread_count = facts->thread_count;
      info.base_priority = facts->base_priority;
      info.creation_time = facts->creation_time;
    }
    if (!platform::GetProcessTimes(handle, &info.kernel_time, &info.user_time)) {
      // Zeroed on failure, so the later delta counts the process's whole time so far.
      info.kernel_time = info.user_time = 0;
    }
    info.working_set = platform::GetProcessWorkingSetBytes(handle).value_or(0);
    if (auto io = platform::GetProcessIoTransferBytes(handle)) {
      info.disk_transfer_total = *io;
      // The sample time is set only with a successful I/O reading, so DiskRate measures from that
      // moment.
      info.last_disk_sample = platform::GetTickCount64();
    }
    const auto owner = platform::GetProcessOwnerUid(handle);
    if (owner) {
      auto named = account_names.find(*owner);
      if (named == account_names.end()) named = account_names.emplace(*owner, platform::AccountNameOfUid(*owner)).first;
      info.user_name = named->second;
    }
    info.exe_path = platform::GetProcessImagePath(handle).value_or(WString());
    // Only processes owned by the current account get their command line; all others keep it
    // empty.
    if (owner && *owner == own_uid) {
      WString command_line;
      GetProcessCommandLine(handle, command_line);
      info.command_line = std::move(command_line);
    }
    // The handle moves into the record and stays open, so the second reading can still query a
    // process that has since ended.
    info.handle = std::move(handle);
    list.push_back(std::move(info));
  }
  return true;
}

void UpdateUsageSnapshot(UsageSnapshot& snapshot) {
  std::uint64_t idle = 0, kernel = 0, user = 0;
  std::uint64_t system_delta = 0;
  if (platform::GetSystemTimes(&idle, &kernel, &user)) {
    // Kernel time includes idle, so this delta is all processor time of the interval; if the
    // system times cannot be read it stays 0 and no share changes.
    system_delta = (kernel - snapshot.kernel_time) + (user - snapshot.user_time);
    snapshot.idle_time = idle;
    snapshot.kernel_time = kernel;
    snapshot.user_time = user;
  }
  for (auto& record : snapshot.processes) {
    std::uint64_t process_kernel = 0, process_user = 0;
    if (platform::GetProcessTimes(record.handle, &process_kernel, &process_user)) {
      const std::uint64_t process_delta = (process_kernel + process_user) - (record.kernel_time + record.user_time);
      record.kernel_time = process_kernel;
      record.user_time = process_user;
      // The previous share is kept when the system delta is zero.
      if (system_delta != 0) record.processor_share = ProcessorShare(process_delta, system_delta);
    }
    if (auto io = platform::GetProcessIoTransferBytes(record.handle)) {
      const std::uint64_t now = platform::GetTickCount64();
      record.disk_rate = DiskRate(*io, record.disk_transfer_total, now, record.last_disk_sample);
      record.last_disk_sample = now;
      record.disk_transfer_total = *io;
    }
  }
}

// Takes the pointers by value; each section re-sorts the whole vector, so no section depends on
// another's order.
void WriteTopSections(std::ostream& out, std::vector<ProcessInfo*> records) {
  for (const auto& section : kTopSections) {
    Line(out, section.header);
    std::sort(records.begin(), records.end(), section.greater);
    std::size_t written = 0;
    for (const ProcessInfo* record : records) {
      // At most kTopListLength records per section; with fewer processes, all are listed.
      if (written == kTopListLength) break;
      Line(out, "ExeName: " + WideToUtf8(record->exe_name));
      Line(out, "ExePath: " + WideToUtf8(record->exe_path));
      Line(out, "CommandLine: " + WideToUtf8(record->command_line));
      section.write(out, *record);
      Line(out, "");
      ++written;
    }
    if (section.blank_after) Line(out, "");
  }
}

bool LogTop(const std::filesystem::path& folder) {
  platform::RegularFileStream out(folder / "system_top.log", std::ios::binary | std::ios::out | std::ios::trunc);
  // Only a file that cannot be opened fails; an empty snapshot still writes the three section
  // headers.
  if (!out) return false;
  UsageSnapshot snapshot;
  if (!platform::GetSystemTimes(&snapshot.idle_time, &snapshot.kernel_time, &snapshot.user_time)) {
    // Zero start times make the first system delta cover everything since the counters began.
    snapshot.idle_time = snapshot.kernel_time = snapshot.user_time = 0;
  }
  // A failure is already logged inside, and the sections are still written.
  static_cast<void>(CreateUsageSnapshot(snapshot.processes, &TopLogFilter));
  // The measuring window; it blocks the caller for its whole length.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTopWindowMs));
  UpdateUsageSnapshot(snapshot);
  std::vector<ProcessInfo*> records;
  for (auto& record : snapshot.processes) records.push_back(&record);
  WriteTopSections(out, std::move(records));
  out.flush();
  return true;
}

}  // namespace diagnosis

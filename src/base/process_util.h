#pragma once
// Finding other processes by executable name, reading another process's
// command line and measuring a process's share of the machine's CPU time.
// The free functions keep no state and may run on any thread.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/process.h"
#include "platform/wide.h"

// Every running process whose executable file name equals `name` (without
// regard to case), opened with all access; processes that cannot be opened
// are skipped. Empty for an empty name or when no snapshot can be taken. The
// handles close themselves.
std::vector<platform::ProcessHandle> OpenProcessesByName(WStringView name);

// The id of the first running process with the executable name `name`
// (without regard to case), or 0. The snapshot's first entry, the system
// idle process, is never compared.
std::uint32_t GetProcessIdByName(const WString& name);

// The command line of `process` (a handle with query and read access), at
// most 260 UTF-16 units of it, program name included. True only when
// something follows the program name: false for an empty line, for a quoted
// program name with nothing after the closing quote, and for an unquoted one
// with no blank after it.
bool GetProcessCommandLine(const platform::ProcessHandle& process, WString& command_line);

// Samples one process's CPU share. Its creator keeps one sampler per process
// id. Any thread may call Sample at any time: one caller at a time samples,
// concurrent callers get the last share at once without waiting.
struct ProcessCpuUsage {
  static constexpr std::uint16_t kNotMeasured = 0xFFFF;
  static constexpr std::uint64_t kMinSampleIntervalMs = 250;

  explicit ProcessCpuUsage(std::uint32_t process_id) : pid(process_id) {}

  // The process's share of all processors' time since the last sample, in
  // percent (0 to 100); kNotMeasured until two samples more than 250 ms apart
  // have been taken. Samples taken within 250 ms of the last one return the
  // last share.
  std::uint16_t Sample();

  std::uint64_t prev_system_kernel = 0;  // idle included; 100-ns units
  std::uint64_t prev_system_user = 0;
  std::uint64_t prev_process_kernel = 0;
  std::uint64_t prev_process_user = 0;
  std::atomic<std::uint16_t> percent{kNotMeasured};
  std::uint64_t last_tick = 0;  // GetTickCount64 of the last sample, 0 before it
  std::atomic<std::int32_t> busy{0};
  std::uint32_t pid = 0;
};


/*
 * Walks a process snapshot to open or find processes by executable name, reads another process's
 * command line and accepts it only when something follows the program name, and turns successive
 * system and process time readings into a CPU percentage. ProcessCpuUsage keeps the previous
 * readings between calls, and its busy counter lets only one caller at a time update them.
 */
#include "base/process_util.h"

#include <algorithm>

namespace {

// The limit is in UTF-16 units and is applied before the text is cut at its first zero.
constexpr size_t kCommandLineUnits = 260;

}  // namespace

std::vector<platform::ProcessHandle> OpenProcessesByName(WStringView name) {
  std::vector<platform::ProcessHandle> out;
  if (name.empty()) return out;
  for (const auto& entry : platform::SnapshotProcesses()) {
    if (!platform::EqualsNoCase(entry.exe_file, name)) continue;
    platform::ProcessHandle h = platform::OpenProcess(entry.pid, platform::PROCESS_ALL_ACCESS);
    if (h) out.push_back(std::move(h));
  }
  return out;
}

std::uint32_t GetProcessIdByName(const WString& name) {
  const auto snapshot = platform::SnapshotProcesses();
  for (size_t i = 1; i < snapshot.size(); ++i) {
    if (platform::EqualsNoCase(snapshot[i].exe_file, name)) return snapshot[i].pid;
  }
  return 0;
}

bool GetProcessCommandLine(const platform::ProcessHandle& process, WString& command_line) {
  auto text = platform::ReadProcessCommandLine(process);
  if (!text) return false;
  WString line = text->substr(0, kCommandLineUnits);
  line = line.substr(0, line.find(u'\0'));
  if (line.empty()) return false;
  // A quoted name ends at the next quote and an unquoted one at the first blank after position 0.
  // For `"a b" -x` the name ends at 4, and 4 + 1 < 8, so the line is kept.
  const size_t end_of_name = line[0] == u'"' ? line.find(u'"', 1) : line.find(u' ', 1);
  if (end_of_name == WString::npos || end_of_name + 1 >= line.size()) return false;
  command_line = std::move(line);
  return true;
}

std::uint16_t ProcessCpuUsage::Sample() {
  std::uint16_t result = percent.load();
  // Only the caller that raises busy from 0 samples; the others return the share they read on
  // entry.
  if (busy.fetch_add(1) == 0) {
    if (platform::GetTickCount64() - last_tick > kMinSampleIntervalMs) {
      platform::ProcessHandle process =
          platform::OpenProcess(pid, platform::SYNCHRONIZE | platform::PROCESS_QUERY_INFORMATION);
      std::uint64_t idle = 0, system_kernel = 0, system_user = 0, process_kernel = 0, process_user = 0;
      if (process && platform::GetSystemTimes(&idle, &system_kernel, &system_user) &&
          platform::GetProcessTimes(process, &process_kernel, &process_user)) {
        // The first successful reading only sets the baseline, so percent stays kNotMeasured until
        // a second reading exists.
        if (last_tick != 0) {
          const std::uint64_t system_delta = system_kernel + system_user - prev_system_kernel - prev_system_user;
          const std::uint64_t process_delta = process_kernel + process_user - prev_process_kernel - prev_process_user;
          if (system_delta != 0) {
            // Never above 100: the process's time is part of the machine's,
            // but the two are read one after the other.
            const double share = static_cast<double>(process_delta) * 100.0 / static_cast<double>(system_delta);
            percent.store(static_cast<std::uint16_t>(std::min(share, 100.0)));
          }
        }
        prev_system_kernel = system_kernel;
        prev_system_user = system_user;
        prev_process_kernel = process_kernel;
        prev_process_user = process_user;
        last_tick = platform::GetTickCount64();
        result = percent.load();
      }
    }
  }
  busy.fetch_sub(1);
  return result;
}


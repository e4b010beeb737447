/*
 * Reads another process's /proc files and turns them into the counters, owner and image path that
 * Windows calls report, plus a scan of every process's open descriptors. Each per-process read
 * goes through ReadOwnFile or the same bracket in GetProcessImagePath: StillRunning is checked on
 * the pidfd before and after the read, and the text counts only if both checks pass. KeyedNumber
 * pulls single numbers out of "key: value" files such as status, io and smaps_rollup, while the
 * stat line is split into fields by position. Nothing is cached between calls.
 */
#include "platform/process_counters.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/paths.h"

namespace platform {
namespace {

std::string ProcFile(ProcessId pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// A pidfd polls readable once its process has ended, so a zero-timeout poll that reports nothing
// ready means the process still runs; a poll error other than EINTR also counts as not running.
bool StillRunning(const ProcessHandle& process) {
  if (!process) return false;
  struct pollfd p {};
  p.fd = process.native_handle();
  p.events = POLLIN;
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// A file of the process, read while the process provably runs.
std::optional<std::string> ReadOwnFile(const ProcessHandle& process, const char* leaf) {
  // The check afterwards matters most: if the process ended during the read, its id may already
  // name another process whose file was read.
  if (!StillRunning(process)) return std::nullopt;
  auto text = ReadWholeFile(ProcFile(process.pid(), leaf));
  if (!text || !StillRunning(process)) return std::nullopt;
  return text;
}

// The number after "<key>:" on its line of a "key: value" file.
std::optional<std::uint64_t> KeyedNumber(const std::string& text, const std::string& key) {
  // Example: "VmRSS:\t  1234 kB" with key "VmRSS" gives 1234, since strtoull skips the whitespace
  // and stops at " kB". Requiring ':' right after the key keeps "Uid" from matching a longer key,
  // and for "Uid:\t1000\t1000..." only the first number, the real id, is taken.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

std::uint64_t ClockTicksToHundredNs(std::uint64_t ticks) {
  // Read once per process; 100 stands in when sysconf cannot tell the tick rate.
  static const long hz = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  // Example: at 100 ticks a second each tick is 100000 units, so 250 ticks give 25000000 units,
  // 2.5 seconds.
  return ticks * (10'000'000ULL / static_cast<std::uint64_t>(hz));
}

}  // namespace

std::optional<ProcessStatFacts> GetProcessStatFacts(const ProcessHandle& process) {
  auto text = ReadOwnFile(process, "stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may itself hold spaces or ')', so only the text after the last
  // ')' is split; its first field is the state, field 3.
  const size_t close_paren = text->rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close_paren + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // proc(5) numbering: ppid 4, priority 18, num_threads 20, starttime 22;
  // fields[0] is field 3.
  if (fields.size() < 20) return std::nullopt;
  ProcessStatFacts facts;
  facts.parent_pid = static_cast<ProcessId>(std::strtoul(fields[1].c_str(), nullptr, 10));
  facts.base_priority = static_cast<std::int32_t>(std::strtol(fields[15].c_str(), nullptr, 10));
  facts.thread_count = static_cast<std::uint32_t>(std::strtoul(fields[17].c_str(), nullptr, 10));
  facts.creation_time = ClockTicksToHundredNs(std::strtoull(fields[19].c_str(), nullptr, 10));
  return facts;
}

std::optional<std::uint64_t> GetProcessPrivateKb(const ProcessHandle& process) {
  auto text = ReadOwnFile(process, "smaps_rollup");
  if (!text) return std::nullopt;
  auto clean = KeyedNumber(*text, "Private_Clean");
  auto dirty = KeyedNumber(*text, "Private_Dirty");
  // A line that is missing counts as 0, but with neither line there is no answer at all.
  if (!clean && !dirty) return std::nullopt;
  return clean.value_or(0) + dirty.value_or(0);
}

std::optional<std::uint64_t> GetProcessWorkingSetBytes(const ProcessHandle& process) {
  auto text = ReadOwnFile(process, "status");
  if (!text) return std::nullopt;
  auto kb = KeyedNumber(*text, "VmRSS");
  if (!kb) return std::nullopt;  // kernel threads have no memory of their own
  return *kb * 1024;
}

std::optional<std::uint64_t> GetProcessIoTransferBytes(const ProcessHandle& process) {
  auto text = ReadOwnFile(process, "io");
  if (!text) return std::nullopt;
  auto read_bytes = KeyedNumber(*text, "rchar");
  auto write_bytes = KeyedNumber(*text, "wchar");
  // Both counters are needed; a sum from one of them would understate the transfer.
  if (!read_bytes || !write_bytes) return std::nullopt;
  return *read_bytes + *write_bytes;
}

std::optional<std::uint32_t> GetProcessOwnerUid(const ProcessHandle& process) {
  auto text = ReadOwnFile(process, "status");
  if (!text) return std::nullopt;
  auto uid = KeyedNumber(*text, "Uid");
  if (!uid) return std::nullopt;
  return static_cast<std::uint32_t>(*uid);
}

WString AccountNameOfUid(std::uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(1024);
  while (true) {
    const int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    // The buffer doubles from 1024 up to 65536 bytes; an entry that still does not fit ends as an
    // unnamed account.
    if (rc == ERANGE && buf.size() < 65536) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_name == nullptr) return WString();
    return FromUtf8(pw.pw_name);
  }
}

std::uint32_t GetCurrentUid() { return static_cast<std::uint32_t>(getuid()); }

std::optional<WString> GetProcessImagePath(const ProcessHandle& process) {
  if (!StillRunning(process)) return std::nullopt;
  char buf[PATH_MAX];
  // One byte is kept spare because readlink does not add a terminating zero; `n` bytes are taken
  // as they are.
  const ssize_t n = readlink(ProcFile(process.pid(), "exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0 || !StillRunning(process)) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends " (deleted)" to the link of a program file that was removed after start; it
  // is cut so the path names the file itself.
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return ToWindowsPath(std::filesystem::path(target));
}

bool IsFileOpenByAnyProcess(const std::filesystem::path& host_file) {
  struct stat wanted {};
  if (stat(host_file.c_str(), &wanted) != 0) return false;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    struct dirent* e = readdir(proc);
    if (e == nullptr) break;
    char* end = nullptr;
    // Only the numeric entries of /proc are processes; other names are skipped.
    std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (struct dirent* f = readdir(fds)) {
      // Skips "." and "..".
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      // stat follows the descriptor's link to the open file, so device and inode match even when
      // that file was reached by another path.
      if (stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == wanted.st_dev &&
          st.st_ino == wanted.st_ino) {
        found = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

}  // namespace platform

#include "support/proc_files.h"

#include <optional>
#include <sstream>

#include "platform/host_root.h"

namespace test_support {
namespace {

// The whole file, or nothing: a file of a process that ends while it is read
// fails part way (ESRCH), which platform::ReadWholeFile turns into nothing
// rather than a partial text or an exception.
std::optional<std::string> ProcFile(pid_t pid, const char* leaf) {
  return platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/" + leaf);
}

}  // namespace

char ProcessState(pid_t pid) {
  const std::optional<std::string> stat = ProcFile(pid, "stat");
  if (!stat) return '\0';
  // "<pid> (<name>) <state> ...": the name ends at the line's last ')'.
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat->size()) return '\0';
  return (*stat)[name_end + 2];
}

bool ProcessEnded(pid_t pid) {
  const char state = ProcessState(pid);
  return state == '\0' || state == 'Z';
}

std::string ProcessStatusField(pid_t pid, std::string_view key) {
  const std::optional<std::string> status = ProcFile(pid, "status");
  if (!status) return {};
  std::istringstream lines(*status);
  constexpr std::string_view kBlanks = " \t";
  for (std::string line; std::getline(lines, line);) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    const std::size_t first = line.find_first_not_of(kBlanks, key.size() + 1);
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
  }
  return {};
}

}  // namespace test_support

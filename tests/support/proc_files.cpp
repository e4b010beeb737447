#include "support/proc_files.h"

#include <fstream>
#include <iterator>

namespace test_support {

char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "<pid> (<name>) <state> ...": the name ends at the line's last ')'.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return '\0';
  return stat[name_end + 2];
}

std::string ProcessStatusField(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  constexpr std::string_view kBlanks = " \t";
  for (std::string line; std::getline(in, line);) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    const std::size_t first = line.find_first_not_of(kBlanks, key.size() + 1);
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
  }
  return {};
}

}  // namespace test_support

/*
 * Maps absolute kernel paths below the configurable host root and reads small files there.
 * HostPath joins the root and the path, ReadFirstLine and ReadWholeFile read a given file, and
 * ReadHostLine chains HostPath with ReadFirstLine.
 */
#include "platform/host_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/settings.h"

namespace platform {
namespace fs = std::filesystem;

fs::path HostRoot() { return fs::path(GetSettingOr("PELRIN_HOST_ROOT", "/")); }

fs::path HostPath(std::string_view absolute_path) {
  std::string_view rel = absolute_path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // The leading slashes were stripped because appending an absolute path would replace the root:
  // with root "/tmp/fx", "/proc/meminfo" becomes "/tmp/fx/proc/meminfo".
  return HostRoot() / fs::path(rel);
}

std::optional<std::string> ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  // Nothing only for an empty file. A last line without '\n' is still returned, and a blank first
  // line gives "".
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ReadHostLine(std::string_view absolute_path) {
  return ReadFirstLine(HostPath(absolute_path));
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of any program this process later executes.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error drops the text gathered so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace platform

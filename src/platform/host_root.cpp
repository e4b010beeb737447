#include "platform/host_root.h"

#include <fstream>
#include <sstream>

#include "platform/settings.h"

namespace platform {
namespace fs = std::filesystem;

fs::path HostRoot() { return fs::path(GetSettingOr("PELRIN_HOST_ROOT", "/")); }

fs::path HostPath(std::string_view absolute_path) {
  std::string_view rel = absolute_path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return HostRoot() / fs::path(rel);
}

std::optional<std::string> ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ReadHostLine(std::string_view absolute_path) {
  return ReadFirstLine(HostPath(absolute_path));
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace platform

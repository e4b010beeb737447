#include "platform/mounts.h"

#include <fcntl.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "platform/host_root.h"
#include "platform/paths.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as "\ooo".
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<MountEntry> ParseLine(const std::string& line) {
  std::istringstream in(line);
  std::string id, parent, devno, root, point, options;
  if (!(in >> id >> parent >> devno >> root >> point >> options)) return std::nullopt;
  std::string word;
  while (in >> word && word != "-") {
  }
  if (word != "-") return std::nullopt;
  MountEntry m;
  std::string super_options;
  if (!(in >> m.fs_type)) return std::nullopt;
  in >> m.source >> super_options;
  const auto colon = devno.find(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    m.major = static_cast<uint32_t>(std::stoul(devno.substr(0, colon)));
    m.minor = static_cast<uint32_t>(std::stoul(devno.substr(colon + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  m.mount_point = Unescape(point);
  m.source = Unescape(m.source);
  m.read_only = options == "ro" || options.rfind("ro,", 0) == 0;
  return m;
}

bool IsUnder(const fs::path& path, const fs::path& mount_point) {
  auto p = path.begin();
  for (auto m = mount_point.begin(); m != mount_point.end(); ++m, ++p) {
    if (m->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *m) return false;
  }
  return true;
}

// Parses the mount table read from `fd` from its start.
std::vector<MountEntry> ParseTable(int fd) {
  std::vector<MountEntry> table;
  if (::lseek(fd, 0, SEEK_SET) != 0) return table;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (auto m = ParseLine(line)) table.push_back(std::move(*m));
  }
  return table;
}

// The kernel's own mount table, kept open: it signals a change of the mounts
// as an exceptional condition on the open file, so the parsed copy is read
// again only after the mounts changed.
class LiveMountTable {
 public:
  std::vector<MountEntry> Read() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      fd_ = ::open(kPath, O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return {};
      table_ = ParseTable(fd_);
      Changed();  // the first poll reports the state as it was at open
      return table_;
    }
    if (Changed()) table_ = ParseTable(fd_);
    return table_;
  }

  static constexpr const char* kPath = "/proc/self/mountinfo";

 private:
  bool Changed() {
    pollfd p{fd_, POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
  }

  std::mutex mu_;
  int fd_ = -1;
  std::vector<MountEntry> table_;
};

}  // namespace

std::vector<MountEntry> ReadMountTable() {
  const fs::path path = HostPath(LiveMountTable::kPath);
  if (path == LiveMountTable::kPath) {
    static LiveMountTable* live = new LiveMountTable;  // lives as long as the process
    return live->Read();
  }
  // A stand-in host root: an ordinary file, read each time.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<MountEntry> table = ParseTable(fd);
  ::close(fd);
  return table;
}

std::optional<MountEntry> FindMountOf(const fs::path& host_path) {
  std::error_code ec;
  fs::path real = ResolveHostPath(host_path, ec);
  if (ec) real = host_path.lexically_normal();
  std::optional<MountEntry> best;
  size_t best_depth = 0;
  for (auto& m : ReadMountTable()) {
    const fs::path point = fs::path(m.mount_point).lexically_normal();
    if (!IsUnder(real, point)) continue;
    const size_t depth = static_cast<size_t>(std::distance(point.begin(), point.end()));
    if (!best || depth >= best_depth) {
      best_depth = depth;
      best = std::move(m);
    }
  }
  return best;
}

}  // namespace platform

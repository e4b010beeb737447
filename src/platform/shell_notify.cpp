#include "platform/shell_notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/env_root.h"
#include "platform/no_follow_file.h"

namespace platform {
namespace {

std::filesystem::path NoticeLog() { return EnvSubdir("shell") / "change_notices.log"; }

}  // namespace

void SHChangeNotify(std::int32_t event_id, std::uint32_t flags, const void* /*item1*/, const void* /*item2*/) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "event=0x%08X flags=0x%04X\n", static_cast<unsigned>(event_id),
                              static_cast<unsigned>(flags));
  const std::filesystem::path log = NoticeLog();
  // One write of a whole line in append mode, so lines of several processes
  // do not mix.
  const int fd = OpenRegularNoFollow(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  GiveToInvokingUser(log);
  (void)!::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
}

std::vector<std::string> ReadShellChangeNotices() {
  std::vector<std::string> lines;
  std::ifstream in(NoticeLog());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace platform

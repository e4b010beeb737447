/*
 * Exports recent journal entries into a host file as the environment's event-log export.
 * ExportEventLog maps the channel to a journalctl scope and checks PATH for the program. It then
 * opens the target itself and spawns journalctl with its output sent there. Finally it waits with
 * a time-out and deletes the target on any failure.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/launch.h"
#include "platform/no_follow_file.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kJournalProgram[] = "journalctl";

// Splits PATH (or a default list when it is unset) on ':' and skips empty entries. It answers
// whether any entry holds an executable of that name, so a machine without a journal gets
// ERROR_FILE_NOT_FOUND rather than a spawn failure.
bool OnSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    if (end > pos && access((dirs.substr(pos, end - pos) + "/" + name).c_str(), X_OK) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

WinError ExportEventLog(std::string_view channel, std::uint32_t hours, const std::filesystem::path& target) {
  std::string scope;
  if (channel == "Application") {
    scope = "--user";
  } else if (channel == "System") {
    scope = "--system";
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  if (!OnSearchPath(kJournalProgram)) return ERROR_FILE_NOT_FOUND;
  // For hours = 24 the bound reads --since=-24h, a time relative to now.
  std::vector<std::string> args = {kJournalProgram, scope, "--no-pager", "--quiet", "-o", "short-iso",
                                   "--since=-" + std::to_string(hours) + "h"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Opened here, as a regular file only: a FIFO planted at the target would
  // hold the export until its time-out.
  const int out = OpenRegularNoFollow(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return ERROR_GEN_FAILURE;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // journalctl reads nothing and its messages are discarded; only its standard output reaches the
  // target.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const ChildSpawnAttributes attr;
  const int rc = posix_spawnp(&pid, kJournalProgram, &actions, attr.get(), argv.data(), environ);
  // The action list and the target descriptor are released on either outcome; a spawned child
  // keeps its own copy of the descriptor as its standard output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  std::error_code ec;
  if (rc != 0) {
    std::filesystem::remove(target, ec);
    return ERROR_GEN_FAILURE;
  }
  ProcessHandle child = AdoptChildProcess(static_cast<ProcessId>(pid));
  std::uint32_t exit_code = STILL_ACTIVE;
  // On time-out the child is killed with SIGKILL and then waited for without limit, so it is
  // reaped before its exit code is read.
  if (child.Wait(kEventExportTimeoutMs) != WAIT_OBJECT_0) {
    ::kill(pid, SIGKILL);
    child.Wait(INFINITE);
  }
  if (!child.GetExitCode(&exit_code) || exit_code != 0) {
    std::filesystem::remove(target, ec);
    return ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform

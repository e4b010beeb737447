#include "support/temp_dir.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/named_object.h"
#include "support/proc_files.h"
#include "support/wait_for.h"

namespace test_support {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  RemoveNamedObjectsBelow(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

bool IsBelow(const fs::path& path, const fs::path& top) {
  const fs::path rel = path.lexically_normal().lexically_relative(top.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The value of `name` in the environment the process started with; empty
// when it has none.
std::string StartEnvironmentValue(const std::string& environ_text, const std::string& name) {
  const std::string prefix = name + "=";
  std::size_t at = 0;
  while (at < environ_text.size()) {
    const std::size_t end = environ_text.find('\0', at);
    const std::string_view entry(environ_text.data() + at, (end == std::string::npos ? environ_text.size() : end) - at);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

// The processes other than this one that belong to the folder `top`: those
// that run in it, started with their environment root (or home, the default
// root's parent) in it, or have a file of it or of one of `folders` (the
// object folders of its roots) open. A grandchild of the test (a
// product a run handed over to, a Setup) is none of ChildProcess's, and
// would reopen its root's objects after they were removed: once the root's
// key is gone with the folder, nothing would remove them.
std::vector<pid_t> ProcessesOf(const fs::path& top, const std::vector<fs::path>& folders) {
  const auto in_scope = [&](const fs::path& path) {
    if (IsBelow(path, top)) return true;
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return IsBelow(path, f); });
  };
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid() || ProcessEnded(pid)) continue;
    const fs::path proc = entry.path();
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(proc / "cwd", link_ec);
    bool ours = !link_ec && IsBelow(cwd, top);
    const std::string environ_text = ReadFile(proc / "environ");
    for (const char* setting : {"PELRIN_WINROOT", "HOME"}) {
      if (ours) break;
      const std::string value = StartEnvironmentValue(environ_text, setting);
      if (value.empty()) continue;
      const fs::path named(value);
      ours = IsBelow(named.is_absolute() || link_ec ? named : cwd / named, top);
    }
    // A mapped object keeps its file open, so the open files tell.
    std::error_code list_ec;
    for (auto it = fs::directory_iterator(proc / "fd", list_ec); !ours && !list_ec && it != fs::end(it);
         it.increment(list_ec)) {
      std::error_code read_ec;
      const fs::path target = fs::read_symlink(it->path(), read_ec);
      ours = !read_ec && in_scope(target);
    }
    if (ours) out.push_back(pid);
  }
  return out;
}

}  // namespace

void EndProcessesOf(const fs::path& top, const std::vector<fs::path>& folders) {
  // A stop the test sent (to a product it handed over to) is given its time
  // to end the process; whatever is left is ended.
  const auto all_ended = [&] { return ProcessesOf(top, folders).empty(); };
  if (test_support::WaitFor(all_ended, kProcessesEndOnTheirOwnMs)) return;
  for (const pid_t pid : ProcessesOf(top, folders)) kill(pid, SIGKILL);
  if (!test_support::WaitFor(all_ended, kProcessesEndAfterKillMs)) {
    std::fprintf(stderr, "processes of %s still run after SIGKILL\n", top.c_str());
  }
}

void RemoveNamedObjectsBelow(const fs::path& top) {
  std::error_code ec;
  std::vector<fs::path> folders;
  // Links are not followed: a root's own dosdevices lead back into it, or
  // anywhere.
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::end(it); it.increment(ec)) {
    if (it->path().filename() != "objects" || it->is_symlink(ec) || !it->is_directory(ec)) continue;
    const fs::path folder = platform::ObjectFolderOf(it->path().parent_path());
    if (!folder.empty()) folders.push_back(folder);
  }
  // Removed once no process of the roots runs any more: one still running
  // would make its folder anew, under a key that goes with the roots. A
  // folder whose roots made no objects has nothing to make anew, and is
  // spared the look through every process.
  if (folders.empty()) return;
  EndProcessesOf(top, folders);
  for (const fs::path& folder : folders) {
    std::error_code gone;
    fs::remove_all(folder, gone);
  }
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace test_support

/*
 * Turns a Windows program name or document into a host process. ResolveProgram maps the name to a
 * host file, from its Windows path or the search path. Spawn checks the start folder, narrows the
 * arguments to UTF-8 and starts the file with posix_spawn, or through ForkExecAs when root must
 * start it as the invoking user. ShellOpen sends URLs and non-program files to xdg-open instead,
 * and each child Spawn starts is handed to AdoptChildProcess.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/env_root.h"
#include "platform/paths.h"

extern char** environ;

namespace platform {
namespace {
namespace fs = std::filesystem;

constexpr char kOpener[] = "xdg-open";
constexpr int kExecFailedStatus = 127;

struct Program {
  WinError error = ERROR_SUCCESS;
  std::string host_path;
};

bool HasFolderPart(WStringView name) {
  return name.find_first_of(u"\\/") != WStringView::npos || (name.size() >= 2 && name[1] == u':');
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsProgramFile(const std::string& path) { return IsRegularFile(path) && access(path.c_str(), X_OK) == 0; }

// The first program file named `name` in a folder of $PATH.
std::optional<std::string> SearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // The loop also runs when pos equals the length, so a trailing colon yields one more, empty
  // entry: "/bin:" tries "/bin/name" and then "./name".
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry stands for the current folder.
    std::string candidate = end > pos ? dirs.substr(pos, end - pos) + "/" + name : "./" + name;
    if (IsProgramFile(candidate)) return candidate;
    pos = end + 1;
  }
  return std::nullopt;
}

// The host file behind a program name: a Windows path, or a bare name found
// in the current folder or on the search path.
Program ResolveProgram(WStringView name) {
  Program p;
  if (name.empty()) {
    p.error = ERROR_FILE_NOT_FOUND;
    return p;
  }
  auto host = ToHostPath(name);
  std::error_code ec;
  if (host && fs::exists(*host, ec)) {
    p.host_path = host->string();
    return p;
  }
  if (HasFolderPart(name)) {
    // A name with a folder part is never searched; the error tells whether only the file or
    // already its folder is missing.
    const bool folder_exists = host && fs::is_directory(host->parent_path(), ec);
    p.error = folder_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return p;
  }
  if (auto found = SearchPath(ToUtf8(name))) {
    p.host_path = *found;
    return p;
  }
  p.error = ERROR_FILE_NOT_FOUND;
  return p;
}

// The pointers point into storage, so those strings must not change while get() is in use; the
// final null ends the array as exec requires.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit CStrings(std::vector<std::string> v) : storage(std::move(v)) {
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

// The environment of a child that runs as `user`: the caller's, with the
// user's own HOME, USER and LOGNAME.
std::vector<std::string> EnvironmentFor(const InvokingUser& user) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // The caller's HOME, USER and LOGNAME are dropped so each appears once, with the target user's
    // value.
    if (v.starts_with("HOME=") || v.starts_with("USER=") || v.starts_with("LOGNAME=")) continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  return env;
}

LaunchResult Adopt(pid_t pid) {
  LaunchResult r;
  r.process = AdoptChildProcess(static_cast<ProcessId>(pid));
  return r;
}

// Runs the program as another user. posix_spawn cannot change the user, so
// this forks; the child makes only async-signal-safe calls before exec and
// reports a failed exec through a close-on-exec pipe.
LaunchResult ForkExecAs(const std::string& program, CStrings& argv, const std::string& dir,
                        const LaunchOptions& options, const InvokingUser& user) {
  LaunchResult r;
  CStrings envp(EnvironmentFor(user));
  // When the buffer is too small, getgrouplist fails and sets ngroups to the count needed, so it
  // is resized and asked once more; if that fails too, the primary group alone is used.
  int ngroups = 64;
  std::vector<gid_t> groups(static_cast<size_t>(ngroups));
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &ngroups) < 0) {
    groups.resize(static_cast<size_t>(ngroups));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  if (ngroups == 0) {
    groups.assign(1, user.gid);
    ngroups = 1;
  }
  int pipe_fds[2];
  // The pipe is close-on-exec, so a successful exec closes the child's write end and the parent's
  // read sees end of file; only a failure sends bytes.
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
    r.error = WinErrorFromErrno(errno);
    return r;
  }
  pid_t pid = fork();
  if (pid < 0) {
    r.error = WinErrorFromErrno(errno);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return r;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // The forking thread's signal mask and the SIGPIPE disposition would otherwise carry into the
    // program; both are reset to match what ChildSpawnAttributes gives posix_spawn children.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int err = 0;
    if (options.detached && setsid() < 0) err = errno;
    // CLOSE_RANGE_CLOEXEC only marks descriptors 3 and up close-on-exec, so the pipe's write end
    // stays usable for reporting an error until exec succeeds.
    if (!err && !options.inherit_handles) syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    if (!err && setgroups(static_cast<size_t>(ngroups), groups.data()) < 0) err = errno;
    if (!err && setgid(user.gid) < 0) err = errno;
    // Groups and group id are set before the user id, because once setuid drops root the process
    // can no longer change them.
    if (!err && setuid(user.uid) < 0) err = errno;
    if (!err && !dir.empty() && chdir(dir.c_str()) < 0) err = errno;
    if (!err) {
      execve(program.c_str(), argv.get(), envp.get());
      err = errno;
    }
    [[maybe_unused]] ssize_t w = write(pipe_fds[1], &err, sizeof err);
    _exit(kExecFailedStatus);
  }
  // The parent closes its write end at once; otherwise the read below would never see end of file
  // after a successful exec.
  close(pipe_fds[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = read(pipe_fds[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(pipe_fds[0]);
  // Only a full errno value counts as failure, and that child is reaped here. End of file, an
  // error or a short read means the exec went through.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    r.error = WinErrorFromErrno(child_err);
    return r;
  }
  return Adopt(pid);
}

LaunchResult Spawn(const std::string& program, const std::vector<WString>& args, const LaunchOptions& options) {
  LaunchResult r;
  std::string dir;
  if (!options.directory.empty()) {
    auto host_dir = ToHostPath(options.directory);
    std::error_code ec;
    if (!host_dir || !fs::is_directory(*host_dir, ec)) {
      r.error = ERROR_DIRECTORY;
      return r;
    }
    dir = host_dir->string();
  }
  std::vector<std::string> narrow;
  for (const auto& a : args) narrow.push_back(ToUtf8(a));
  CStrings argv(std::move(narrow));

  const InvokingUser& user = GetInvokingUser();
  // The user switch needs all three conditions; a non-root caller, or root not acting for a user,
  // starts the program as itself even with unelevated set.
  if (options.unelevated && geteuid() == 0 && user.on_behalf) {
    return ForkExecAs(program, argv, dir, options, user);
  }

  const ChildSpawnAttributes attr(options.detached ? POSIX_SPAWN_SETSID : 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (!options.inherit_handles) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.get(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    r.error = WinErrorFromErrno(err);
    return r;
  }
  return Adopt(pid);
}

// "scheme:..." with a scheme of at least two characters (one letter and a
// colon is a drive).
bool IsUrl(WStringView text) {
  size_t colon = text.find(u':');
  if (colon == WStringView::npos || colon < 2) return false;
  auto alpha = [](WChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (!alpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    WChar c = text[i];
    if (!alpha(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.') return false;
  }
  return true;
}

LaunchResult OpenWithDesktop(const std::string& target, const LaunchOptions& options) {
  LaunchResult r;
  auto opener = SearchPath(kOpener);
  if (!opener) {
    r.error = ERROR_NO_ASSOCIATION;
    return r;
  }
  LaunchResult started = Spawn(*opener, {FromUtf8(kOpener), FromUtf8(target)}, options);
  r.error = started.error;
  // The opener's own process is no handle of the document; it is reaped when
  // `started` goes away.
  return r;
}

}  // namespace

LaunchResult CreateProcess(WStringView application, WStringView command_line, const LaunchOptions& options) {
  std::vector<WString> args = SplitCommandLine(command_line);
  // An explicit application names the program; otherwise the first split argument does, and with
  // both empty ResolveProgram fails with ERROR_FILE_NOT_FOUND.
  WStringView name = application.empty() ? (args.empty() ? WStringView() : WStringView(args[0])) : application;
  Program program = ResolveProgram(name);
  if (program.error != ERROR_SUCCESS) {
    LaunchResult r;
    r.error = program.error;
    return r;
  }
  // An empty command line still needs an argv[0], so CreateProcess(u"C:\\Tools\\a.exe", u"")
  // starts with argv ["C:\\Tools\\a.exe"].
  if (args.empty()) args.emplace_back(name);
  return Spawn(program.host_path, args, options);
}

LaunchResult ShellOpen(WStringView file, WStringView parameters, WStringView directory, bool unelevated) {
  LaunchOptions options;
  options.directory = WString(directory);
  options.unelevated = unelevated;
  return ShellOpen(file, parameters, options);
}

LaunchResult ShellOpen(WStringView file, WStringView parameters, const LaunchOptions& options) {
  if (file.empty()) {
    LaunchResult r;
    r.error = ERROR_FILE_NOT_FOUND;
    return r;
  }
  if (IsUrl(file)) return OpenWithDesktop(ToUtf8(file), options);
  Program program = ResolveProgram(file);
  if (program.error != ERROR_SUCCESS) {
    LaunchResult r;
    r.error = program.error;
    return r;
  }
  // An existing file without execute permission, or a folder, goes to the desktop opener by its
  // host path.
  if (!IsProgramFile(program.host_path)) return OpenWithDesktop(program.host_path, options);
  std::vector<WString> args{WString(file)};
  for (auto& a : SplitArguments(parameters)) args.push_back(std::move(a));
  return Spawn(program.host_path, args, options);
}

ChildSpawnAttributes::ChildSpawnAttributes(short flags) {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETSIGMASK with an empty set unblocks every signal in the child; SETSIGDEF with the full set
  // resets dispositions to default, so ignored signals are not inherited.
  posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attr_); }

}  // namespace platform

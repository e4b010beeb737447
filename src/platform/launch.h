#pragma once
// Starting programs the way the Windows calls do: CreateProcess from a
// Windows command line, and the shell's "open" of a program, document or URL.
//
// The program to start is the host file behind its Windows path (a bare name
// is looked up in the folder the caller is in and then on the search path);
// the command line is split into argv by the Windows rules and handed over
// unchanged, program name included, so the started program reads back the
// command line it was given. Programs are started with posix_spawn; handles
// (file descriptors) are not inherited unless asked for. Stateless; any
// thread.
#include <spawn.h>

#include "platform/process.h"
#include "platform/wide.h"
#include "platform/win_error.h"
#include "platform/window.h"

namespace platform {

// Show commands of ShellExecute and the start-up record (SW_HIDE,
// SW_SHOWNORMAL of window.h): a started program has no window to show here;
// they are accepted and change nothing.

struct LaunchOptions {
  // Windows path of the folder to start in; empty for the caller's.
  WString directory;
  // A new session, apart from the caller's terminal and process group.
  bool detached = false;
  // Lets the child inherit the caller's open descriptors beyond 0 to 2.
  bool inherit_handles = false;
  // Without elevation: when running as root on behalf of a user (SUDO_UID,
  // PKEXEC_UID), the child runs as that user, with that user's HOME, USER
  // and LOGNAME; otherwise as the caller.
  bool unelevated = false;
};

struct LaunchResult {
  WinError error = ERROR_SUCCESS;  // ERROR_SUCCESS when the program started
  ProcessHandle process;           // the started process, empty on failure
};

// CreateProcessW: `application` (Windows path) names the program; when empty,
// the first argument of `command_line` does. Failures: ERROR_FILE_NOT_FOUND
// or ERROR_PATH_NOT_FOUND for a missing program, ERROR_DIRECTORY for a
// missing start folder, ERROR_ACCESS_DENIED for a file that may not be run,
// ERROR_BAD_EXE_FORMAT for one that is no program.
LaunchResult CreateProcess(WStringView application, WStringView command_line, const LaunchOptions& options);

// ShellExecuteExW with the verb "open". A program file (a regular file with
// an execute bit) is started with `parameters` as its further arguments; any
// other existing file or folder, and a URL ("scheme:..."), is handed to
// xdg-open. Only a started program yields a process; for xdg-open the result
// holds none (the opener is reaped in the background). Failures:
// ERROR_FILE_NOT_FOUND for an empty or missing file, ERROR_NO_ASSOCIATION
// when there is no xdg-open, and those of CreateProcess. With `unelevated`
// whatever starts runs as LaunchOptions::unelevated says (the desktop user's
// browser, not root's).
LaunchResult ShellOpen(WStringView file, WStringView parameters, WStringView directory, bool unelevated = false);
// The same with the start options of CreateProcess; the folder to start in
// is options.directory. The desktop opener takes them too, so a document
// opened without elevation is not opened as root either.
LaunchResult ShellOpen(WStringView file, WStringView parameters, const LaunchOptions& options);

// The posix_spawn attributes of every program this process starts, on
// whatever path: the child begins with an empty signal mask and every
// signal's default disposition, whatever this process blocks (the stop
// signals, from its first code on) or ignores. `flags` adds spawn flags
// (POSIX_SPAWN_SETSID ...). Owns the attributes for its lifetime; one
// thread.
class ChildSpawnAttributes {
 public:
  explicit ChildSpawnAttributes(short flags = 0);
  ~ChildSpawnAttributes();
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;
  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace platform

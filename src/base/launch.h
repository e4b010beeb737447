#pragma once
// Starting programs the ways the installer needs: through the shell (and
// waiting), without elevation, detached, and the silent registration of a
// library. All paths and arguments are Windows texts. Stateless; any thread.
#include <cstdint>
#include <optional>

#include "platform/process.h"
#include "platform/wide.h"

// Opens `file` with `parameters` in `directory` through the shell. 2 for an
// empty file, else the system error of a failed start, else 0. When `wait`
// is set and a process came back, waits for it up to `wait_ms` and stores its
// exit code (STILL_ACTIVE, 259, while it runs) in `exit_code` when that is
// given. `show` is accepted and changes nothing here.
std::uint32_t ShellExecuteAndWait(WStringView file, WStringView parameters, std::uint32_t* exit_code, bool wait,
                                  WStringView directory, int show, std::uint32_t wait_ms);

// Opens `file` with `parameters` in `directory` through the shell for the
// desktop, without waiting: a program runs as the invoking user when this
// process runs as root for one (never with root's rights), in a session of
// its own, so it neither ends with the installer's terminal nor is waited
// for. 2 for an empty file, else the system error of a failed start, else 0.
std::uint32_t ShellExecuteForDesktopUser(WStringView file, WStringView parameters, WStringView directory);

// Opens `file` through the shell and returns 2 for an empty file, the system
// error of a failed start, the program's exit code when it ends within
// 5000 ms, STILL_ACTIVE (259) when it still runs then, and 0 when no process
// came back (a document or URL).
std::uint32_t ShellExecuteForExitCode(WStringView file, WStringView parameters, WStringView directory);

// Starts `path` with the command line "\"<path>\" <arguments>" without
// elevation (as the invoking user when running as root for one, else as is),
// waits for it at most 5000 ms and stores its exit code (259 while it runs)
// when `exit_code` is given. 2 when the path is empty or nothing exists
// there (nothing is started); the system error of a failed start; else 0.
std::uint32_t RunUnelevated(WStringView path, WStringView arguments, std::uint32_t* exit_code = nullptr);

// Starts `path` with the command line "\"<path>\" <arguments>" in a session
// of its own and returns its handle without waiting, or an empty handle when
// it could not start.
platform::ProcessHandle StartDetachedProcess(WStringView path, WStringView arguments);

// The silent regsvr32 registration of a library. There is no regsvr32 here:
// nothing is started, the command is logged, and the result is -1, as for a
// registration program that cannot be found.
std::int32_t RegisterDllSilently(WStringView path);


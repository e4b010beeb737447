/*
 * Wraps the platform launch layer in the installer's start-up helpers and turns each outcome into
 * a system error code or a child's exit code. Shell starts go through ShellOpen, and direct starts
 * go through CreateProcess with a quoted-path command line. The waiting variants block for a
 * bounded time and then read the exit code. Nothing is kept between calls.
 */
#include "base/launch.h"

#include <filesystem>

#include "base/logger.h"
#include "base/text_convert.h"
#include "platform/launch.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace {

// Bound on the waits in ShellExecuteForExitCode and RunUnelevated; a child still running after it
// reports STILL_ACTIVE.
constexpr std::uint32_t kChildWaitMs = 5000;
constexpr std::int32_t kNotStarted = -1;

// "\"<path>\" <arguments>", the command line of a program started by path.
WString QuotedCommandLine(WStringView path, WStringView arguments) {
  WString line = u"\"";
  line += path;
  line += u"\" ";
  line += arguments;
  return line;
}

}  // namespace

std::uint32_t ShellExecuteAndWait(WStringView file, WStringView parameters, std::uint32_t* exit_code, bool wait,
                                  WStringView directory, int /*show*/, std::uint32_t wait_ms) {
  if (file.empty()) return platform::ERROR_FILE_NOT_FOUND;
  platform::LaunchResult started = platform::ShellOpen(file, parameters, directory);
  if (started.error != platform::ERROR_SUCCESS) return started.error;
  if (wait && started.process) {
    started.process.Wait(wait_ms);
    // Preset to STILL_ACTIVE, which is the value reported if GetExitCode leaves it untouched.
    std::uint32_t code = platform::STILL_ACTIVE;
    started.process.GetExitCode(&code);
    // Callers that only want to wait pass no place for the code.
    if (exit_code != nullptr) *exit_code = code;
  }
  return platform::ERROR_SUCCESS;
}

std::uint32_t ShellExecuteForDesktopUser(WStringView file, WStringView parameters, WStringView directory) {
  if (file.empty()) return platform::ERROR_FILE_NOT_FOUND;
  platform::LaunchOptions options;
  options.directory = WString(directory);
  options.unelevated = true;
  options.detached = true;
  return platform::ShellOpen(file, parameters, options).error;
}

std::uint32_t ShellExecuteForExitCode(WStringView file, WStringView parameters, WStringView directory) {
  if (file.empty()) return platform::ERROR_FILE_NOT_FOUND;
  platform::LaunchResult started = platform::ShellOpen(file, parameters, directory);
  if (started.error != platform::ERROR_SUCCESS) return started.error;
  if (!started.process) return 0;
  started.process.Wait(kChildWaitMs);
  std::uint32_t code = platform::STILL_ACTIVE;
  started.process.GetExitCode(&code);
  return code;
}

std::uint32_t RunUnelevated(WStringView path, WStringView arguments, std::uint32_t* exit_code) {
  if (path.empty()) return platform::ERROR_FILE_NOT_FOUND;
  auto host = platform::ToHostPath(path);
  std::error_code ec;
  // A path with no host form and an exists check that errors both count as a missing file; the
  // error_code overload keeps exists from throwing.
  if (!host || !std::filesystem::exists(*host, ec)) return platform::ERROR_FILE_NOT_FOUND;
  platform::LaunchOptions options;
  options.unelevated = true;
  // The quoted path leads the command line, so a path with spaces stays one token: "C:\My
  // App\a.exe" with arguments /q gives "\"C:\My App\a.exe\" /q".
  platform::LaunchResult started = platform::CreateProcess(path, QuotedCommandLine(path, arguments), options);
  if (started.error != platform::ERROR_SUCCESS) return started.error;
  if (started.process) {
    started.process.Wait(kChildWaitMs);
    std::uint32_t code = platform::STILL_ACTIVE;
    started.process.GetExitCode(&code);
    if (exit_code != nullptr) *exit_code = code;
  }
  return platform::ERROR_SUCCESS;
}

platform::ProcessHandle StartDetachedProcess(WStringView path, WStringView arguments) {
  platform::LaunchOptions options;
  options.detached = true;
  // No existence check is made and no error code comes back; a failed start shows only as an empty
  // handle.
  return std::move(platform::CreateProcess(u"", QuotedCommandLine(path, arguments), options).process);
}

std::int32_t RegisterDllSilently(WStringView path) {
  WString command = u"regsvr32 /s \"";
  command += path;
  // The command text is built only to appear in this log line, converted to UTF-8 for the
  // formatter.
  LogFormat("{} not run: no regsvr32 in this environment")(WideToUtf8(command));
  return kNotStarted;
}


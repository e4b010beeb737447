#pragma once
// Helpers for tests that start a second process: the test's helper program
// as a Windows path of the environment, and waiting for a file the child
// writes. Header-only.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace test_support {

// Waits until `path` exists, at most `timeout` (long enough for a sanitizer
// build to start on a loaded machine); true when it appeared.
inline bool WaitForFile(const std::filesystem::path& path,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until a process just started shows its command line: for a moment
// after the start (a program that re-executes itself while it sets up, as
// sanitizer builds do) /proc has none to show.
inline bool WaitUntilStarted(const platform::ProcessHandle& process,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Until it has run exec, a spawned child is still a copy of this test
    // program, command line included: wait until its program is another.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(
        "/proc/" + std::to_string(process.pid()) + "/exe", ec);
    if (!ec && exe != std::filesystem::read_symlink("/proc/self/exe", ec)) {
      auto line = platform::ReadProcessCommandLine(process);
      if (line && !line->empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Copies the program `host_program` to `host_target` (an executable file) and
// returns the target's Windows path.
inline std::u16string CopyProgram(const std::filesystem::path& host_program,
                                  const std::filesystem::path& host_target) {
  std::filesystem::create_directories(host_target.parent_path());
  std::filesystem::copy_file(host_program, host_target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(host_target, std::filesystem::perms::owner_all);
  return platform::ToWindowsPath(host_target);
}

}  // namespace test_support

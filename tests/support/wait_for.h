#pragma once
// Waiting for a condition instead of a time: tests poll what they expect
// until it holds or a deadline passes, so they pass on a loaded machine.
#include <chrono>
#include <filesystem>
#include <functional>

namespace test_support {

// How long a test waits for something that normally takes milliseconds: long
// enough for a sanitizer build on a machine busy with other builds.
inline constexpr std::chrono::milliseconds kDefaultWaitMs{30000};

// Polls `condition` until it holds or `deadline` passes; true when it held.
// It is asked every 10 ms at first, then less often, down to every 100 ms;
// once more at the deadline.
bool WaitFor(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline);
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kDefaultWaitMs);

// Waits until `path` exists; true when it appeared in time.
bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout = kDefaultWaitMs);

}  // namespace test_support

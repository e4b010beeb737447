// Stands for the program when one of its worker threads overflows its
// stack. Installs the crash filter, records every event it reports in the
// file argv[2], then recurses without end on a thread started as argv[1]
// says: "task-runner", a task of a base::TaskRunner (as the task thread,
// downloads and IPC handlers run); "thread", a thread started on its own
// through platform::WithSignalStack. The crash ends it.
#include <cstring>
#include <thread>

#include "base/task_runner.h"
#include "crash_events_file.h"
#include "platform/signal_stack.h"
#include "tool/crash_filter.h"

namespace {

// A crashing child of a loaded machine may need longer than the 2 s the
// program waits for its reports.
constexpr std::uint32_t kLoadedMachineWaitMs = 60000;

volatile bool g_bottom_reached = false;  // never set: only hides the endless recursion

// Frames on the thread's own stack (not the sanitizer's), until it runs out.
__attribute__((noinline, no_sanitize("address", "undefined"))) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_bottom_reached) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  diagnosis_test::RecordEventsInto(argv[2]);
  diagnosis::SetCrashReportWaitForTesting(kLoadedMachineWaitMs);
  if (!diagnosis::InstallCrashFilter()) return 3;
  if (std::strcmp(argv[1], "task-runner") == 0) {
    base::TaskRunner runner(1);
    if (!runner.Post("overflow", [](const base::CancellationToken&) { static_cast<void>(Recurse(0)); })) return 4;
    runner.Join();
  } else if (std::strcmp(argv[1], "thread") == 0) {
    std::thread(platform::WithSignalStack([] { static_cast<void>(Recurse(0)); })).join();
  } else {
    return 2;
  }
  return 5;
}

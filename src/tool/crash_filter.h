#pragma once
// The crash filter: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it reports
// the crash twice as "installer_crash" (first the code, then the faulting
// module and up to kCrashFrames stack frames), logs it, and lets the signal's
// default action end the process as it would have ended without the filter.
//
// The handler runs on the crashing thread's alternate stack (every thread
// the program starts has one, platform/signal_stack.h, so an overflowed
// stack is reported too) and only uses async-signal-safe
// calls: it fills a preallocated record, wakes a helper thread started at
// installation (a task of base::DetachedTasks) through a pipe, and waits at most kCrashReportWaitMs for it.
// The helper thread (outside the crashed context, so no lock or heap the
// crashed thread may hold is taken there) looks up the modules and logs the
// crash, has the logger write those lines to the file, and only then reports
// the events, which cost far more to make: whatever the wait leaves undone,
// the log tells of the crash. Only the first crash is handled; a second
// signal meanwhile takes the default action at once.
//
// InstallCrashFilter is called once by start-up (later calls do nothing);
// the other functions may run on any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/event_sink.h"

namespace diagnosis {

inline constexpr std::uint32_t kCrashReportWaitMs = 2000;
inline constexpr int kCrashFrames = 8;

struct ModuleOfAddress {
  std::string name = "Unknown";  // the module's file name without folder
  const void* base = nullptr;    // its load address; null when unknown
};

// The loaded module (program or shared library) that holds `address`;
// "Unknown" with a null base when none does.
[[nodiscard]] ModuleOfAddress GetModuleOfAddress(const void* address);

// What the handler records of one crash.
struct CrashRecord {
  int signal = 0;
  std::uint32_t code = 0;          // the Windows exception code of the signal
  const void* address = nullptr;   // the faulting instruction
  void* frames[kCrashFrames] = {};  // return addresses, innermost first
  int frame_count = 0;
};

// The exception code a signal stands for (see the table in the .cpp).
[[nodiscard]] std::uint32_t ExceptionCodeOfSignal(int signal);

// The parameters of the two events of a crash.
[[nodiscard]] base::EventParams FirstCrashParams(const CrashRecord& record, const std::string& installer_version);
[[nodiscard]] base::EventParams SecondCrashParams(const CrashRecord& record, const std::string& installer_version);

// Logs `record`: the code, the faulting module and the frames (the helper
// thread's first work).
void LogCrash(const CrashRecord& record);
// Reports the two events of `record` (the helper thread's work once the
// crash is logged).
void ReportCrash(const CrashRecord& record);

// Runs on the helper thread once the crash is logged, before its events are
// reported: the reporting layer reports them at once from then on, not
// behind what it still queues (main has the reporter stop queueing), and
// starts no more uploads (main holds the analytics transport), so the
// events reach the collector once, from the store, in the next run. It must
// not wait for anything: the process may end before the events are made.
// Set before InstallCrashFilter; empty: none.
void SetBeforeCrashReport(std::function<void()> hook);

// Runs on the helper thread after the crash's events were reported, with
// the moment the handler stops waiting for the helper: the reporting layer
// writes the events where a later process finds them by then (main has the
// analytics store take them first, then hands on what the reporter still
// queued and has the store take that too), since the process ends at that
// moment. Set before InstallCrashFilter; empty: none.
void SetAfterCrashReport(std::function<void(std::chrono::steady_clock::time_point deadline)> hook);

// Tests only: how long the handler waits for the helper thread (a crashing
// child of a loaded test machine needs longer than kCrashReportWaitMs).
// Call before InstallCrashFilter.
void SetCrashReportWaitForTesting(std::uint32_t wait_ms);

// Starts the helper thread and installs the handlers. False when the pipe,
// the thread or the alternate stack could not be set up (nothing is
// installed then).
bool InstallCrashFilter();

}  // namespace diagnosis

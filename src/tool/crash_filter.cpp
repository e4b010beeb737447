#include "tool/crash_filter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/task_runner.h"
#include "global_config/global_config.h"
#include "platform/signal_stack.h"

namespace diagnosis {
namespace {

constexpr char kCrashEvent[] = "installer_crash";

// The signals handled, and the Windows exception code each stands for in the
// reports (the backend groups crashes by these codes).
struct SignalCode {
  int signal;
  std::uint32_t code;
};
constexpr std::array<SignalCode, 5> kSignalCodes = {{
    {SIGSEGV, 0xC0000005u},  // EXCEPTION_ACCESS_VIOLATION
    {SIGBUS, 0xC0000006u},   // EXCEPTION_IN_PAGE_ERROR
    {SIGILL, 0xC000001Du},   // EXCEPTION_ILLEGAL_INSTRUCTION
    {SIGFPE, 0xC0000094u},   // EXCEPTION_INT_DIVIDE_BY_ZERO
    {SIGABRT, 0x40000015u},  // STATUS_FATAL_APP_EXIT, as abort() ends a Windows program
}};

// Shared between the handler and the helper thread; set up before the
// handlers are installed and never freed.
CrashRecord g_record;
std::atomic<bool> g_crashing{false};
int g_wake_write = -1;
int g_wake_read = -1;
int g_done_write = -1;
int g_done_read = -1;
std::uint32_t g_report_wait_ms = kCrashReportWaitMs;
std::function<void()> g_before_report;
std::function<void(std::chrono::steady_clock::time_point)> g_after_report;
// When the handler began to wait for the helper (CLOCK_MONOTONIC, the
// steady clock's own).
struct timespec g_wait_start {};

const void* FaultingInstruction(const siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc != nullptr) return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc != nullptr) return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#endif
  return info != nullptr ? info->si_addr : nullptr;
}

// Waits for the helper's answer from `start` until the deadline;
// async-signal-safe.
void WaitForHelper(const struct timespec& start) {
  while (true) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    if (elapsed_ms >= static_cast<long>(g_report_wait_ms)) return;
    struct pollfd p {};
    p.fd = g_done_read;
    p.events = POLLIN;
    const int r = poll(&p, 1, static_cast<int>(static_cast<long>(g_report_wait_ms) - elapsed_ms));
    if (r > 0 || (r < 0 && errno != EINTR)) return;
  }
}

void RestoreDefaultAction(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
}

void CrashSignalHandler(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!g_crashing.exchange(true)) {
    g_record.signal = signal;
    g_record.code = ExceptionCodeOfSignal(signal);
    g_record.address = FaultingInstruction(info, context);
    g_record.frame_count = backtrace(g_record.frames, kCrashFrames);
    clock_gettime(CLOCK_MONOTONIC, &g_wait_start);
    const char wake = 1;
    if (write(g_wake_write, &wake, 1) == 1) WaitForHelper(g_wait_start);
  }
  RestoreDefaultAction(signal);
  // A fault re-occurs when the handler returns and now ends the process; a
  // signal that was sent (kill, raise, abort) has to be raised again.
  if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) raise(signal);
  errno = saved_errno;
}

void HelperLoop() {
  char wake = 0;
  while (true) {
    const ssize_t n = read(g_wake_read, &wake, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  const auto wait_start = std::chrono::steady_clock::time_point(std::chrono::seconds(g_wait_start.tv_sec) +
                                                                std::chrono::nanoseconds(g_wait_start.tv_nsec));
  const auto deadline = wait_start + std::chrono::milliseconds(g_report_wait_ms);
  // The process ends at the deadline, whatever the helper has done by then:
  // first what costs least and tells most, the log line in the file; then
  // the events, each of which costs far more to make.
  LogCrash(g_record);
  (void)Logger::Instance().Flush(deadline);
  if (g_before_report) g_before_report();
  ReportCrash(g_record);
  if (g_after_report) g_after_report(deadline);
  const char done = 1;
  static_cast<void>(write(g_done_write, &done, 1));
}

bool MakePipe(int* read_end, int* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  *read_end = fds[0];
  *write_end = fds[1];
  return true;
}

}  // namespace

std::uint32_t ExceptionCodeOfSignal(int signal) {
  for (const auto& row : kSignalCodes) {
    if (row.signal == signal) return row.code;
  }
  return 0;
}

ModuleOfAddress GetModuleOfAddress(const void* address) {
  ModuleOfAddress module;
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
    return module;
  }
  std::string path = info.dli_fname;
  const auto slash = path.find_last_of("\\/");
  module.name = slash == std::string::npos ? path : path.substr(slash + 1);
  module.base = info.dli_fbase;
  return module;
}

base::EventParams FirstCrashParams(const CrashRecord& record, const std::string& installer_version) {
  return {{"code", std::to_string(record.code)}, {"type", "0"}, {"installer_version", installer_version}};
}

base::EventParams SecondCrashParams(const CrashRecord& record, const std::string& installer_version) {
  base::EventParams params = FirstCrashParams(record, installer_version);
  params["type"] = "1";
  const ModuleOfAddress module = GetModuleOfAddress(record.address);
  params["extra_code"] = fmt::format("{}|{}|{}", module.name, fmt::ptr(module.base), fmt::ptr(record.address));
  for (int i = 0; i < record.frame_count && i < kCrashFrames; ++i) {
    const ModuleOfAddress frame_module = GetModuleOfAddress(record.frames[i]);
    const auto offset = reinterpret_cast<std::uintptr_t>(record.frames[i]) -
                        reinterpret_cast<std::uintptr_t>(frame_module.base);
    params["detail_code_" + std::to_string(i)] = fmt::format("{}|{}", frame_module.name, offset);
  }
  return params;
}

void LogCrash(const CrashRecord& record) {
  LogFormat("Crash detected! Code: 0x{:X}, Address: {}")(record.code, fmt::ptr(record.address));
  const ModuleOfAddress module = GetModuleOfAddress(record.address);
  LogFormat("Module: {} Base: {}")(module.name, fmt::ptr(module.base));
  LogFormat("frames {}")(record.frame_count);
  for (int i = 0; i < record.frame_count && i < kCrashFrames; ++i) {
    const ModuleOfAddress frame_module = GetModuleOfAddress(record.frames[i]);
    LogFormat("[{}] {} {} {}")(i, frame_module.name, fmt::ptr(frame_module.base), fmt::ptr(record.frames[i]));
  }
}

void ReportCrash(const CrashRecord& record) {
  const std::string version = GetInstallerVersionCached();
  base::ReportEvent(kCrashEvent, FirstCrashParams(record, version));
  base::ReportEvent(kCrashEvent, SecondCrashParams(record, version));
}

void SetBeforeCrashReport(std::function<void()> hook) { g_before_report = std::move(hook); }

void SetAfterCrashReport(std::function<void(std::chrono::steady_clock::time_point deadline)> hook) {
  g_after_report = std::move(hook);
}

void SetCrashReportWaitForTesting(std::uint32_t wait_ms) { g_report_wait_ms = wait_ms; }

bool InstallCrashFilter() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    if (!MakePipe(&g_wake_read, &g_wake_write) || !MakePipe(&g_done_read, &g_done_write)) return;
    // backtrace loads its unwinder on first use, which is not safe inside a
    // signal handler; this first call does it now.
    void* warm_up[kCrashFrames];
    static_cast<void>(backtrace(warm_up, kCrashFrames));
    // Read now, so that a crash costs the helper as little as possible.
    static_cast<void>(GetInstallerVersionCached());
    // The installing thread's stack lasts as long as the process; every
    // other thread the program starts takes one of its own
    // (platform/signal_stack.h).
    static const platform::ThreadSignalStack* const kInstallingThreadStack = new platform::ThreadSignalStack();
    static_cast<void>(kInstallingThreadStack);
    if (!platform::ThreadSignalStack::ThreadHasOne()) return;
    // Waits for a crash as long as the process lives, so it is the
    // detached runner's; while it waits it holds none of the runner's locks
    // that a crashing thread could hold.
    if (!base::DetachedTasks().Post("crash helper", [](const base::CancellationToken&) { HelperLoop(); })) return;
    struct sigaction action {};
    action.sa_sigaction = &CrashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const auto& row : kSignalCodes) sigaction(row.signal, &action, nullptr);
    installed = true;
  });
  return installed;
}

}  // namespace diagnosis

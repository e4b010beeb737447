#pragma once
// Start-up and shut-down of the installer process: Initialize brings every
// process-wide service up in its fixed order before the entry builds the
// window, and refuses to go on while another installer of the same kind
// runs; Uninitialize takes them down again, in an order of its own, on every
// way out of the process.
//
// Main thread; Initialize once, then Uninitialize exactly once, also after a
// false Initialize. Taken down by Uninitialize without being set up here:
// the window's background fetches. Set up here and taken down by
// Uninitialize: the
// "installer_stage" begin/end pair, the messaging layer, COM on the main
// thread, the UI kit's display and the embedded fonts (both only when the
// session has a desktop display that opens: nothing draws without one), the
// firewall rule, the reporter and the analytics transport, the logger
// (last). Left to the end of the process:
// the single-instance mutex (the window's exit lets it go), the crash
// filter, the DPI awareness, the skin archive and MultiInst.
#include <cstdint>

#include "base/cancellation.h"
#include "base/task_runner.h"
#include "platform/module.h"

namespace boot {

// The program's allow rule in the environment's firewall.
inline constexpr char16_t kFirewallRuleName[] = u"Pelrin Installer";
// The class of the installer window another installer brings forward.
inline constexpr char16_t kInstallerWindowClass[] = u"pelrin_install";
// "ry_error" code of a start refused for another running installer.
inline constexpr std::int32_t kAnotherInstallerErrorCode = 101;

// How start-up ended.
enum class StartUp {
  kReady,  // the run goes on
  // Another installer holds the single-instance mutex: the card was shown
  // (unless the install mode is 2), the running installer's window asked to
  // come forward, "ry_error" 101 reported; the process is to stop
  // (Uninitialize, exit code 0).
  kAnotherInstaller,
  // The single-instance mutex could be neither opened nor made (the
  // environment's named objects fail): no other installer is known, nothing
  // shown or reported as one; logged, the process is to stop (Uninitialize,
  // kNamedObjectsFailedExitCode).
  kNamedObjectsFailed,
};
// The exit code of a run whose named objects could not be made.
inline constexpr int kNamedObjectsFailedExitCode = 111;

// `stop` (the run's stop, or its end) also ends the device-condition
// requests that start here, wherever they are, and gives up the loading of
// the embedded fonts (those not loaded yet are left out; see
// common/ui/embedded_font.h). Those requests, the graphics refresh, the
// security-software rescan and the diagnosis uploads the run starts later
// run on `background` (until Uninitialize), whose
// owner cancels `stop` and waits for it before the process ends (the
// requests use the services Uninitialize takes down, and the network
// libraries that the process's exit takes down).
[[nodiscard]] StartUp Initialize(platform::HMODULE instance, const base::CancellationToken& stop,
                                 base::TaskRunner& background);

// Cancels the installer window's background fetches and waits for them
// (at most wrapper::kWindowFetchesStopWaitMs), reports the stage end with
// the time since Initialize took its start time, then stops the messaging
// layer, COM, the fonts, the firewall rule
// (kept when Initialize did not return kReady: it may be a running
// installer's too), the
// reporter, the analytics transport and the logger. Once `hurry` is
// cancelled (a stop signal during shut-down) the transport no longer waits
// for the collector (what is undelivered is stored for a later process);
// every other step is still done.
void Uninitialize(const base::CancellationToken& hurry = base::CancellationToken());

// Steady-clock nanoseconds Initialize took as the start of the stage; 0
// before.
[[nodiscard]] std::int64_t StartTimeNs();

}  // namespace boot

#pragma once
// The self update at the start of an install task: when the backend offers
// a newer installer, this task hands its job over to it. The new installer
// is fetched (or reused), given this installer's images and icon, started
// with the current install parameters and the window's position after this
// process let go of the installer singleton, and the task ends with 106
// once the child announced itself (WM_USER+20 to the window, which calls
// the task's SetChildReady) or the wait ran out while the child still runs.
// A child that could not start, or that ended before it announced itself,
// leaves the job to this task again, with the singleton taken back (or 101
// when another installer took it in between).
//
// Threads: HandleSelfUpdate runs on the task thread; the child-ready future
// is fulfilled on the window's thread. Reads no process-wide state: the
// configuration comes in as SelfUpdateSettings (ReadSelfUpdateSettings reads
// it at the edge).
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "impl/install_notify.h"

namespace impl {

// How long the task waits for the child to announce itself.
inline constexpr std::int64_t kChildReadyWaitMs = 5000;
// Test-only: a shorter wait (0 restores the default).
void SetChildReadyWaitForTesting(std::int64_t ms);

struct SelfUpdateSettings {
  bool disable_self_update = false;
  std::uint64_t channel_id = 0;  // the install source's
  std::string app_id;            // the install source's, "" when none
  std::string sdk_product;
  std::int32_t install_action = 0;
  // The install-source text for reports (pseudo-protocol removed).
  std::string install_source_report_json;
  // The install-source JSON read at start-up.
  std::string install_source_json;
  // to_json of the current install source; null when writing it failed
  // (`install_source_error` then says why).
  nlohmann::json install_source;
  std::string install_source_error;
  bool install_mode_2 = false;
  bool reinstall = false;
  bool should_install_app = false;
  bool elevated = false;
};

// From g_global_config (defaults when it does not exist).
[[nodiscard]] SelfUpdateSettings ReadSelfUpdateSettings();

// The install source handed to the child: the current install source with
// "extra_info" and "report_info" of the start-up JSON; the report text when
// the install source cannot be written.
[[nodiscard]] std::string BuildChildInstallSource(const SelfUpdateSettings& settings);
// The child's options (sorted by name): disable-self-update 1, from-source,
// use-outer-resource 1, mode "2" or "1", sdk-product when set, and, when
// `window` is a window, parent-installer-window-handle with window-left and
// window-top of its rectangle.
[[nodiscard]] std::map<std::string, std::string> BuildChildOptions(const SelfUpdateSettings& settings,
                                                                   const std::string& child_install_source,
                                                                   platform::HWND window);

// Empty: the task goes on with its own work; else the InstErrorCode it ends
// with (106 handed over, 101 the singleton was lost). The task's `cancel`
// ends the policy request and the installer download at once; the task
// then goes on and ends as cancelled where its own work looks at the token.
[[nodiscard]] std::optional<std::int32_t> HandleSelfUpdate(const SelfUpdateSettings& settings,
                                                           const std::weak_ptr<IInstallNotify>& notify,
                                                           const std::shared_future<std::int32_t>& child_ready,
                                                           const base::CancellationToken& cancel = {});

}  // namespace impl

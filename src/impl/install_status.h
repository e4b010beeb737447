#pragma once
// The records an installer task and the app store's control messages hand to
// the window (IInstallNotify), the task's state values and its result codes.
// Plain values: copied by whoever keeps them.
#include <cstdint>
#include <optional>
#include <string>

namespace impl {

// Values of InstallStatus::state and of the task's state word. 9 to 14 are
// messages only and never stored in the word; 8, 100 and 101 are final.
enum InstallTaskState : std::int32_t {
  kStateNone = 0,
  kStateStart = 1,
  kStateDownloadStart = 2,
  kStateDownloading = 3,
  kStateDownloadComplete = 4,
  kStateInstallStart = 5,
  kStateInstalling = 6,
  kStateInstalled = 7,
  kStateComplete = 8,
  kStateEnvCheckPassed = 9,
  kStateEnvCheckCancelled = 10,
  kStateEnvCheckTimeout = 11,
  kStateEnvCheckFailed = 12,
  kStateAnotherInstallerRunning = 13,
  kStateHandedOver = 14,
  kStateError = 100,
  kStateCancelled = 101,
};

[[nodiscard]] constexpr bool IsFinalState(std::int32_t state) {
  return state == kStateComplete || state == kStateError || state == kStateCancelled;
}

// The result of a task's Main, also the process exit code and the error
// code of the task's error reports.
enum InstErrorCode : std::int32_t {
  kInstOk = 0,
  kInstComponentInfoFailed = 1,
  kInstDownloadFailed = 2,
  kInstSetupFailed = 3,
  kInstRegistryFailed = 4,
  kInstExtractFailed = 5,
  kInstMd5Mismatch = 7,
  kInstUnzipToolFailed = 8,
  kInstIntegrityFailed = 9,
  kInstSingletonLost = 101,
  kInstUserCancelled = 102,
  kInstTaskExitStuck = 103,
  kInstLaunchFailed = 105,
  kInstHandedOver = 106,
  kInstSwitchToNormalModeFailed = 107,
};

// One status message of a task. Every member has an initialiser: a message
// names only its first fields and leaves the rest empty.
struct InstallStatus {
  std::int32_t state = kStateNone;
  std::optional<std::int32_t> component_type{};  // state 6
  std::optional<double> percent{};               // 0 to 100
  std::optional<std::uint64_t> count{};          // components, state 6
  std::optional<std::string> message{};          // state 12
};

// One app-store status of an app as the window shows it; every member has an
// initialiser, as in InstallStatus.
struct AppInstallCtrl {
  std::string pkgname{};
  std::string status{};  // the event name the store status maps to
  std::string percent{};
  std::string completed_length{};
  std::string total_length{};
  std::string download_speed{};
  bool engine_progress = false;
  std::optional<std::int32_t> game_type{};    // 0 when the store gave none
  std::optional<std::string> engine_name{};  // "UNKNOWN" when the store gave none
  std::optional<std::int32_t> code{};
  std::optional<std::int32_t> new_code{};
};

}  // namespace impl

#include "tool/installer_flags.h"

#include <mutex>
#include <optional>

#include "global_config/global_config.h"

namespace tool {

void to_json(nlohmann::json& j, const InstallerFlags& flags) {
  j = nlohmann::json{{"is_show_progress", flags.is_show_progress},
                     {"is_relate_engine", flags.is_relate_engine},
                     {"is_request_envtest", flags.is_request_envtest}};
}

InstallerFlags DecodeInstallerFlags(std::uint32_t ctrl_flags) {
  InstallerFlags flags;
  flags.is_show_progress = (ctrl_flags & kCtrlShowAppInstallProgress) != 0;
  flags.is_relate_engine = (ctrl_flags & kCtrlInstallProductEngine) != 0;
  flags.is_request_envtest = (ctrl_flags & kCtrlCheckEnvironment) != 0;
  return flags;
}

namespace {

// The flags once decoded; forgotten only by ResetInstallerFlagsForTesting.
struct KeptFlags {
  std::mutex mutex;  // held across the one decoding
  std::optional<InstallerFlags> flags;
};
KeptFlags& Kept() {
  static auto* const kept = new KeptFlags();  // late threads may still ask
  return *kept;
}

}  // namespace

InstallerFlags GetInstallerFlags() {
  KeptFlags& kept = Kept();
  std::lock_guard lock(kept.mutex);
  if (!kept.flags) kept.flags = DecodeInstallerFlags(g_global_config->ctrl_flags);
  return *kept.flags;
}

void ResetInstallerFlagsForTesting() {
  KeptFlags& kept = Kept();
  std::lock_guard lock(kept.mutex);
  kept.flags.reset();
}

}  // namespace tool

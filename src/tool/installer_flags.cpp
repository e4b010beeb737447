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

// The flags decoded at the first call; empty again after a tests-only reset.
struct DecodedFlags {
  std::mutex mutex;
  std::optional<InstallerFlags> flags;  // under mutex
};

DecodedFlags& Decoded() {
  static DecodedFlags decoded;
  return decoded;
}

}  // namespace

InstallerFlags GetInstallerFlags() {
  DecodedFlags& decoded = Decoded();
  std::lock_guard lock(decoded.mutex);
  if (!decoded.flags) decoded.flags = DecodeInstallerFlags(g_global_config->ctrl_flags);
  return *decoded.flags;
}

void ResetInstallerFlagsForTesting() {
  DecodedFlags& decoded = Decoded();
  std::lock_guard lock(decoded.mutex);
  decoded.flags.reset();
}

}  // namespace tool

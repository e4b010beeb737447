/*
 * Turns the configuration's control-flag word into three booleans, each true when its mask bit is
 * set, writes them as JSON, and keeps the first decoded result for the rest of the process.
 */
#include "tool/installer_flags.h"

#include "base/kept_value.h"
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

constinit base::KeptValue<InstallerFlags> g_kept_flags;

}  // namespace

InstallerFlags GetInstallerFlags() {
  // The lambda runs only while nothing is kept yet, so g_global_config must be set before the
  // first call.
  return g_kept_flags.Get([] { return DecodeInstallerFlags(g_global_config->ctrl_flags); });
}

void ResetInstallerFlagsForTesting() { g_kept_flags.ForgetForTesting(); }

}  // namespace tool

/*
 * Builds the command that opens the device check: fixed isSdk, source and silent values, the app
 * id as pkgname, and the flags as percent-encoded JSON.
 */
#include "wrapper/install_window/device_check_command.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url_encode.h"
#include "tool/launch_pelrin.h"

namespace wrapper {

std::string BuildOpenDeviceCheckCommand(std::string_view app_id, const tool::InstallerFlags& flags) {
  const nlohmann::json report_info = flags;
  // report_info is the compact JSON text of the flags, percent-encoded.
  return fmt::format("kivoral://client/openDeviceCheck?isSdk={}&source={}&pkgname={}&silent={}&report_info={}", 0,
                     "installer", tool::AsIsQueryValue("pkgname", std::string(app_id)), 1,
                     UrlEncode(report_info.dump()));
}

}  // namespace wrapper

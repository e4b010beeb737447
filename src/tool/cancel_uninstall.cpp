/*
 * Runs the product's Uninstall.exe with the cancel-install and force-uninstall options, but only
 * when something exists at its path in the product folder; the uninstaller starts in that folder.
 */
#include "tool/cancel_uninstall.h"

#include <filesystem>

#include "base/command_line.h"
#include "base/install_paths.h"
#include "base/launch.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "platform/launch.h"
#include "platform/paths.h"

namespace tool {
namespace {

constexpr char16_t kUninstallerName[] = u"Uninstall.exe";
constexpr std::uint32_t kNoWaitMs = 0;

}  // namespace

std::map<std::string, std::string> CancelUninstallOptions() {
  return {{"cancel-install", "1"}, {"force-uninstall", "1"}};
}

WString CancelUninstallerPath() {
  return base::JoinPath(MultiInst::Instance().GetComponentDir(ComponentKind::kProduct, false), kUninstallerName);
}

void Uninstall() {
  const WString command_line = BuildCommandLine(CancelUninstallOptions());
  const WString folder = MultiInst::Instance().GetComponentDir(ComponentKind::kProduct, false);
  const WString path = base::JoinPath(folder, kUninstallerName);
  // Anything at the path counts, as a file-system status other than "not
  // found" does.
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present; a path that
  // cannot be converted, or a status error, counts as absent.
  const bool present = host && std::filesystem::symlink_status(*host, ec).type() !=
                                   std::filesystem::file_type::not_found && !ec;
  if (!present) {
    LogFormat("uninstaller not exist.")();
    return;
  }
  (void)ShellExecuteAndWait(path, command_line, nullptr, false, folder, platform::SW_SHOWNORMAL, kNoWaitMs);
}

}  // namespace tool

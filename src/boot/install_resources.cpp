/*
 * Holds a named mutex for the rest of the process as the mark that the install-resources folder is
 * in use, and clears the folder only when no other installer already held that mark.
 */
#include "boot/install_resources.h"

#include <filesystem>
#include <system_error>

#include "base/kernel_object_names.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"

namespace boot {
namespace {

// Function-local static, so the handle and with it the mark live until the process ends.
platform::NamedMutexHandle& InUseMark() {
  static platform::NamedMutexHandle mark;
  return mark;
}

}  // namespace

void RemoveStaleInstallResources() {
  bool another_holds_it = false;
  platform::WinError error = 0;
  InUseMark() = platform::CreateNamedMutex(base::object_names::kInstallResourcesInUseMutex, &another_holds_it, &error);
  if (another_holds_it) {
    LogFormat("install resources in use by another installer; kept")();
    return;
  }
  const auto folder = platform::ToHostPath(MultiInst::Instance().GetTempDir(TempFolder::kInstallResources));
  if (!folder) return;
  // A failed remove_all is retried at once, without a pause; after the last failed attempt the
  // folder stays.
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
    if (!ec) return;
  }
}

}  // namespace boot

/*
 * Maps an installer run to the named mutex that serializes it, and takes or releases that mutex
 * through the named-mutex helpers. Acquire and release both derive the name from the same three
 * arguments, so a release with the acquire's arguments names the mutex that acquire took.
 */
#include "tool/installer_singleton.h"

#include <fmt/format.h>

#include "base/kernel_object_names.h"
#include "base/named_mutex.h"

namespace tool {
namespace {

struct SingletonName {
  std::string name;
  bool global;
};

// For download-only runs, channel 719 gives the base name followed by "-719" and keeps the
// caller's scope. Every other action gets the bare name and is forced global.
SingletonName SingletonFor(std::uint64_t channel_id, int install_action, bool global) {
  if (install_action == kInstallActionDownloadOnly) {
    return {fmt::format("{}-{}", base::object_names::kInstallerSingletonMutex, channel_id), global};
  }
  return {base::object_names::kInstallerSingletonMutex, true};
}

}  // namespace

bool AcquireSingletonMutex(std::uint64_t channel_id, int install_action, bool global, platform::WinError* failure) {
  const SingletonName m = SingletonFor(channel_id, install_action, global);
  return AcquireNamedMutex(m.name, m.global, failure);
}

bool ReleaseSingletonMutex(std::uint64_t channel_id, int install_action, bool global) {
  const SingletonName m = SingletonFor(channel_id, install_action, global);
  return ReleaseNamedMutex(m.name, m.global);
}

std::string InstallingMutexName() { return base::object_names::kInstallingMutex; }

}  // namespace tool

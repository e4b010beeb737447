#include "tool/installer_singleton.h"

#include <fmt/format.h>

#include "base/named_mutex.h"

namespace tool {
namespace {

struct SingletonName {
  std::string name;
  bool global;
};

SingletonName SingletonFor(std::uint64_t channel_id, int install_action, bool global) {
  if (install_action == kInstallActionDownloadOnly) {
    return {fmt::format("{}-{}", kInstallerMutexBase, channel_id), global};
  }
  return {kInstallerMutexBase, true};
}

}  // namespace

bool AcquireSingletonMutex(std::uint64_t channel_id, int install_action, bool global) {
  const SingletonName m = SingletonFor(channel_id, install_action, global);
  return AcquireNamedMutex(m.name, m.global);
}

bool ReleaseSingletonMutex(std::uint64_t channel_id, int install_action, bool global) {
  const SingletonName m = SingletonFor(channel_id, install_action, global);
  return ReleaseNamedMutex(m.name, m.global);
}

std::string InstallingMutexName() { return fmt::format("{}_{}", kInstallerMutexBase, "is_installing"); }

}  // namespace tool

#include "base/named_mutex.h"

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/kernel_object_names.h"
#include "base/logger.h"
#include "base/privilege.h"
#include "platform/named_mutex.h"

namespace {

struct MutexMap {
  std::mutex lock;
  std::map<std::string, platform::NamedMutexHandle> handles;
};

// Alive until exit: a mutex released during shut-down must still find it.
MutexMap& Map() {
  static MutexMap* map = new MutexMap;
  return *map;
}

std::string FullName(std::string_view name, bool global) {
  return global ? fmt::format("{}\\{}", base::object_names::kGlobalNamespace, name) : std::string(name);
}

}  // namespace

bool AcquireNamedMutex(std::string_view name, bool global, platform::WinError* failure) {
  const std::string full = FullName(name, global);
  platform::WinError error = platform::ERROR_SUCCESS;
  if (failure != nullptr) *failure = platform::ERROR_SUCCESS;
  // Only a mutex that exists and is held elsewhere is another holder; an
  // environment whose objects cannot be made (a guard nobody lets go of)
  // is a failure of its own, logged by a caller that asked for it.
  const auto failed = [&](const char* step) {
    if (failure != nullptr) {
      *failure = error;
    } else {
      LogFormat("{} mutex {} failed. error {}")(step, full, error);
    }
    return true;
  };
  if (platform::NamedMutexHandle other = platform::OpenNamedMutex(full, &error)) return true;
  if (error != platform::ERROR_FILE_NOT_FOUND) return failed("open");
  bool existed = false;
  platform::NamedMutexHandle handle = platform::CreateNamedMutex(full, NullDaclSecurityAttributes(), &existed, &error);
  if (!handle) return failed("create");
  std::lock_guard<std::mutex> guard(Map().lock);
  Map().handles[full] = std::move(handle);
  return existed;
}

bool ReleaseNamedMutex(std::string_view name, bool global) {
  const std::string full = FullName(name, global);
  platform::NamedMutexHandle handle;
  {
    std::lock_guard<std::mutex> guard(Map().lock);
    auto it = Map().handles.find(full);
    if (it == Map().handles.end()) return false;
    handle = std::move(it->second);
    Map().handles.erase(it);
  }
  handle.Close();
  return true;
}


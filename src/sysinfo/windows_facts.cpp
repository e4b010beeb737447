#include "sysinfo/windows_facts.h"

#include "platform/profile.h"
#include "platform/json_input.h"

namespace sysinfo {
namespace {

std::optional<int32_t> ProfileFlag(const char* key) {
  const nlohmann::json profile = platform::ReadPlatformProfile();
  auto it = profile.find(key);
  if (it == profile.end()) return std::nullopt;
  try {
    return platform::JsonInteger<int32_t>(*it) == 1 ? 1 : 0;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<int32_t> GetProfileHyperVState() { return ProfileFlag("hyperv_state"); }

std::optional<int32_t> GetProfileHyperVGuest() { return ProfileFlag("hyperv_guest"); }

}  // namespace sysinfo

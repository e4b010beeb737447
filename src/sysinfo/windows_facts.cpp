#include "sysinfo/windows_facts.h"

#include "platform/profile.h"

namespace sysinfo {
namespace {

std::optional<int32_t> ProfileFlag(const char* key) {
  const nlohmann::json profile = platform::ReadPlatformProfile();
  auto it = profile.find(key);
  if (it == profile.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int32_t>() == 1 ? 1 : 0;
}

}  // namespace

std::optional<int32_t> GetProfileHyperVState() { return ProfileFlag("hyperv_state"); }

std::optional<int32_t> GetProfileHyperVGuest() { return ProfileFlag("hyperv_guest"); }

}  // namespace sysinfo

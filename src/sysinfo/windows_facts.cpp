#include "sysinfo/windows_facts.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/settings.h"

namespace sysinfo {
namespace {

nlohmann::json ReadProfile() {
  auto path = platform::GetSetting("PELRIN_PLATFORM_PROFILE");
  if (!path) return nlohmann::json::object();
  std::ifstream in(*path);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return nlohmann::json::object();
  return j;
}

template <typename T>
std::optional<T> Number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<T>();
}

}  // namespace

WindowsRelease GetWindowsRelease() {
  WindowsRelease r;
  const nlohmann::json profile = ReadProfile();
  auto it = profile.find("windows_version");
  if (it == profile.end() || !it->is_object()) return r;
  r.major = Number<uint32_t>(*it, "major").value_or(r.major);
  r.minor = Number<uint32_t>(*it, "minor").value_or(r.minor);
  r.build = Number<uint32_t>(*it, "build").value_or(r.build);
  return r;
}

std::optional<int32_t> GetProfileHyperVState() { return Number<int32_t>(ReadProfile(), "hyperv_state"); }

std::optional<int32_t> GetProfileHyperVGuest() { return Number<int32_t>(ReadProfile(), "hyperv_guest"); }

}  // namespace sysinfo

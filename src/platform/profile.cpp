/*
 * Reads the JSON file named by the PELRIN_PLATFORM_PROFILE setting afresh on every call and
 * derives Windows facts from it, each with a default when the fact, the setting or a usable file
 * is missing. A file that cannot be read or does not hold an object is reported once on standard
 * error and then treated as empty. The display version comes from the file when given, otherwise
 * from the release table by the profile's version.
 */
#include "platform/profile.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "platform/settings.h"
#include "platform/json_input.h"

namespace platform {
namespace {

// A profile that cannot be used is said once per file, on standard error:
// the layer has no log of its own and the defaults go on working.
void WarnOnce(const std::string& path, const char* what) {
  // Remembers every path already reported, so a broken file is named only on its first use.
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard lock(mu);
  if (warned.insert(path).second) std::fprintf(stderr, "platform profile %s: %s\n", path.c_str(), what);
}

// A key that is missing, or whose value JsonInteger rejects with a JSON exception, gives
// `fallback`.
template <typename T>
T NumberOr(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return JsonInteger<T>(*it);
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// The names Windows gives its releases since it keeps "DisplayVersion".
struct ReleaseName {
  std::uint32_t major;
  std::uint32_t build;
  const char16_t* display_version;
};
// Looked up by major and build together; two builds carry "21H2".
constexpr ReleaseName kReleaseNames[] = {
    {10, 19042, u"20H2"}, {10, 19043, u"21H1"}, {10, 19044, u"21H2"}, {10, 19045, u"22H2"},
    {10, 22000, u"21H2"}, {10, 22621, u"22H2"}, {10, 22631, u"23H2"}, {10, 26100, u"24H2"},
};

}  // namespace

nlohmann::json ReadPlatformProfile() {
  const auto path = GetSetting("PELRIN_PLATFORM_PROFILE");
  // No setting means no profile and no warning.
  if (!path) return nlohmann::json::object();
  std::ifstream in(*path);
  if (!in) {
    WarnOnce(*path, "cannot be read; using the defaults");
    return nlohmann::json::object();
  }
  nlohmann::json j = ParseJsonOrDiscarded(in);
  if (!j.is_object()) {
    WarnOnce(*path, "is not a JSON object; using the defaults");
    return nlohmann::json::object();
  }
  return j;
}

WindowsVersionNumbers GetProfileWindowsVersion() {
  WindowsVersionNumbers v;
  const nlohmann::json profile = ReadPlatformProfile();
  auto it = profile.find("windows_version");
  // All zeros match no release, so no display version follows from them either.
  if (it != profile.end() && it->is_null()) return WindowsVersionNumbers{0, 0, 0};
  if (it == profile.end() || !it->is_object()) return v;
  // Each number absent from the object keeps its default: {"build": 19045} gives 10.0.19045.
  v.major = NumberOr<std::uint32_t>(*it, "major", v.major);
  v.minor = NumberOr<std::uint32_t>(*it, "minor", v.minor);
  v.build = NumberOr<std::uint32_t>(*it, "build", v.build);
  return v;
}

std::optional<WString> GetProfileWindowsDisplayVersion() {
  const nlohmann::json profile = ReadPlatformProfile();
  // An explicit string wins and null means none; a missing key or any other type falls back to the
  // release table, where build 19045 gives "22H2".
  if (const auto it = profile.find("windows_display_version"); it != profile.end()) {
    if (it->is_string()) return FromUtf8(it->get<std::string>());
    if (it->is_null()) return std::nullopt;
  }
  const WindowsVersionNumbers version = GetProfileWindowsVersion();
  for (const ReleaseName& release : kReleaseNames) {
    if (release.major == version.major && release.build == version.build) return WString(release.display_version);
  }
  return std::nullopt;
}

std::uint32_t GetProfileSessionId() {
  constexpr std::uint32_t kInteractiveSession = 1;
  return NumberOr<std::uint32_t>(ReadPlatformProfile(), "session_id", kInteractiveSession);
}

}  // namespace platform

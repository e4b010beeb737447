#include "platform/settings.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> GetSetting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string GetSettingOr(const char* name, std::string_view fallback) {
  auto v = GetSetting(name);
  return v ? *v : std::string(fallback);
}

}  // namespace platform

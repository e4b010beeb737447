#pragma once
// The one place where PELRIN_* settings are read. Every setting comes from the
// process environment and has a built-in default; the README lists them.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of the environment variable `name`, when it is set and not empty.
std::optional<std::string> GetSetting(const char* name);
std::string GetSettingOr(const char* name, std::string_view fallback);

}  // namespace platform

#pragma once
// The user's locale as Windows reports its ISO names, taken from the POSIX
// locale variables: the first of LC_ALL, LC_MESSAGES and LANG that is set and
// not empty ("zh_CN.UTF-8" gives "zh" and "CN"). Stateless; any thread.
#include <optional>
#include <string>

namespace platform {

// LOCALE_SISO639LANGNAME: the lower-case language code, or nothing when no
// locale names one ("C", "POSIX", nothing set).
std::optional<std::string> GetUserLanguageName();

// LOCALE_SISO3166CTRYNAME: the upper-case country code, or nothing when the
// locale names no country.
std::optional<std::string> GetUserCountryName();

}  // namespace platform

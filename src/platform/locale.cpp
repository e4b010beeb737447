/*
 * Reads the first non-empty of LC_ALL, LC_MESSAGES and LANG on each call and parses it into a
 * language and a country code. A set variable that does not parse is not passed over: LC_ALL=C
 * with LANG=de_DE yields no language.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

struct LocaleNames {
  std::string language;
  std::string country;
};

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "language[_territory][.codeset][@modifier]"; a language is 2 or 3 letters,
// a territory 2 letters or 3 digits. Anything else names no language.
LocaleNames Parse(std::string_view value) {
  LocaleNames out;
  // Codeset and modifier go first: "zh_CN.UTF-8" becomes "zh_CN", split at the underscore (a
  // hyphen also works) into "zh" and "CN".
  value = value.substr(0, value.find_first_of(".@"));
  const size_t sep = value.find_first_of("_-");
  std::string_view lang = value.substr(0, sep);
  if (lang.size() < 2 || lang.size() > 3) return out;
  for (char c : lang) {
    if (!IsAsciiLetter(c)) return out;
  }
  // Setting bit 0x20 lower-cases an ASCII letter; clearing it below upper-cases one, while
  // territory digits ("es_419") are kept.
  for (char c : lang) out.language.push_back(static_cast<char>(c | 0x20));
  if (sep == std::string_view::npos) return out;
  std::string_view territory = value.substr(sep + 1);
  bool letters = territory.size() == 2 && IsAsciiLetter(territory[0]) && IsAsciiLetter(territory[1]);
  bool digits = territory.size() == 3 && IsAsciiDigit(territory[0]) && IsAsciiDigit(territory[1]) &&
                IsAsciiDigit(territory[2]);
  // A malformed territory leaves the language set, so "en_USA" still gives "en" but no country.
  if (!letters && !digits) return out;
  for (char c : territory) out.country.push_back(IsAsciiLetter(c) ? static_cast<char>(c & ~0x20) : c);
  return out;
}

LocaleNames UserLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return Parse(v);
  }
  return {};
}

}  // namespace

std::optional<std::string> GetUserLanguageName() {
  auto names = UserLocale();
  if (names.language.empty()) return std::nullopt;
  return names.language;
}

std::optional<std::string> GetUserCountryName() {
  auto names = UserLocale();
  if (names.country.empty()) return std::nullopt;
  return names.country;
}

}  // namespace platform

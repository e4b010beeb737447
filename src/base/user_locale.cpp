/*
 * Builds the country tag and the language-country tag from the platform's locale names, putting
 * DEFAULT_VALUE in place of any missing name.
 */
#include "base/user_locale.h"

#include "platform/locale.h"

namespace {

constexpr char16_t kDefaultValue[] = u"DEFAULT_VALUE";

}  // namespace

WString GetUserCountryCode() {
  auto country = platform::GetUserCountryName();
  return country ? platform::FromUtf8(*country) : WString(kDefaultValue);
}

WString GetUserLocaleTag() {
  auto language = platform::GetUserLanguageName();
  // Each half falls back on its own, for example "DEFAULT_VALUE-CN".
  WString tag = language ? platform::FromUtf8(*language) : WString(kDefaultValue);
  tag += u"-";
  tag += GetUserCountryCode();
  return tag;
}


/*
 * Checks that the user's language and country come from the first non-empty one of LC_ALL,
 * LC_MESSAGES and LANG. The value is split at the underscore, and any encoding or @modifier is
 * dropped. A lowercase country is raised to uppercase, and C, POSIX or no setting at all gives
 * nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/locale.h"

TEST(Locale, TakesTheFirstSetVariable) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    // nullptr in language or country means the call must return an empty optional.
    const char* language;  // nullptr: none
    const char* country;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh", "CN"},
      {"", "", "de_AT@euro", "de", "AT"},
      {"fr_CA.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8", "fr", "CA"},
      {nullptr, "pt_BR", "en_US", "pt", "BR"},
      {nullptr, nullptr, "es_419.UTF-8", "es", "419"},
      {nullptr, nullptr, "ja", "ja", nullptr},
      {nullptr, nullptr, "C.UTF-8", nullptr, nullptr},
      {"POSIX", nullptr, "en_US", nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {nullptr, nullptr, "en_us.utf8", "en", "US"},
  };
  for (const auto& c : cases) {
    // A null value unsets the variable, so a value from an earlier case cannot carry into the next
    // one.
    auto set = [](const char* name, const char* v) {
      if (v) {
        setenv(name, v, 1);
      } else {
        unsetenv(name);
      }
    };
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    const std::string where = std::string(c.lang ? c.lang : "(none)");
    auto language = platform::GetUserLanguageName();
    auto country = platform::GetUserCountryName();
    if (c.language) {
      EXPECT_EQ(language, std::optional<std::string>(c.language)) << where;
    } else {
      EXPECT_FALSE(language) << where;
    }
    if (c.country) {
      EXPECT_EQ(country, std::optional<std::string>(c.country)) << where;
    } else {
      EXPECT_FALSE(country) << where;
    }
  }
}

/*
 * Reads settings from the process environment, where an unset variable and an empty one both count
 * as absent; the number and choice readers build on GetSetting and turn text that fails their
 * check into absence plus one stderr line naming the setting, the text and what was expected.
 */
#include "platform/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

void TellIgnored(const char* name, const std::string& text, const std::string& expected) {
  std::fprintf(stderr, "setting %s: \"%s\" ignored, expected %s\n", name, text.c_str(), expected.c_str());
}

}  // namespace

std::optional<std::string> GetSetting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string GetSettingOr(const char* name, std::string_view fallback) {
  auto v = GetSetting(name);
  return v ? *v : std::string(fallback);
}

std::optional<std::uint64_t> GetNumberSetting(const char* name, std::uint64_t min, std::uint64_t max) {
  const std::optional<std::string> text = GetSetting(name);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  // from_chars takes no sign, space or base prefix: only digits pass.
  const auto [end, error] = std::from_chars(first, last, value);
  // With min 1 and max 64, "8" and "08" both give 8, while "0x8" stops parsing at 'x' so end
  // differs from last, and "100" exceeds max; both of those are reported and dropped.
  if (error != std::errc() || end != last || value < min || value > max) {
    TellIgnored(name, *text,
                "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> GetChoiceSetting(const char* name, std::initializer_list<std::string_view> allowed) {
  std::optional<std::string> text = GetSetting(name);
  if (!text) return std::nullopt;
  // The match is exact and case-sensitive.
  if (std::find(allowed.begin(), allowed.end(), *text) != allowed.end()) return text;
  std::string expected = "one of";
  for (std::string_view choice : allowed) expected.append(" ").append(choice);
  TellIgnored(name, *text, expected);
  return std::nullopt;
}

}  // namespace platform

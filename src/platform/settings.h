#pragma once
// The one place where PELRIN_* settings are read. Every setting comes from the
// process environment and has a built-in default; the README lists them.
// Any thread may call these; they read the environment as it is at the call,
// so a program reads its settings at start-up, before it changes it.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of the environment variable `name`, when it is set and not empty.
std::optional<std::string> GetSetting(const char* name);
std::string GetSettingOr(const char* name, std::string_view fallback);

// The value of `name` as a whole decimal number in [min, max], when it is set.
// Any other text (a typo, a sign, a unit, a number out of range) is ignored as
// if the setting were unset, and told once per call on stderr.
std::optional<std::uint64_t> GetNumberSetting(const char* name, std::uint64_t min, std::uint64_t max);

// The value of `name` when it is one of `allowed`; any other text is ignored
// as if the setting were unset, and told on stderr.
std::optional<std::string> GetChoiceSetting(const char* name, std::initializer_list<std::string_view> allowed);

}  // namespace platform

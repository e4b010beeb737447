// The settings module: numbers and choices are taken only when the whole
// text is one within its range; anything else reads as unset and is told.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/scoped_setting.h"

namespace {

// The one variable every case sets; a notice counts as told only if it names this variable.
constexpr char kName[] = "PELRIN_TESTING_SETTINGS_MODULE_CASE";

// One row: the text to give the variable (nullopt leaves it unset, unlike the empty string) and
// the value GetNumberSetting must return for the range 0 to 2000.
struct NumberCase {
  std::optional<std::string> text;
  std::optional<std::uint64_t> expected;
  bool told;  // whether the text is told as ignored
};

TEST(Settings, NumbersAreTakenOnlyWholeAndInRange) {
  const NumberCase cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"0", 0, false},
      {"50", 50, false},
      {"2000", 2000, false},
      {"2001", std::nullopt, true},
      {"abc", std::nullopt, true},
      {"5O", std::nullopt, true},  // a letter O: the typo that once read as 0 ms
      {"50ms", std::nullopt, true},
      {" 50", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"+5", std::nullopt, true},
      {"0x10", std::nullopt, true},
      {"99999999999999999999999", std::nullopt, true},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    const test_support::ScopedSetting setting(kName, c.text);
    // Stderr is captured around the single call only, so output from setting the variable is not
    // counted as a notice.
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform::GetNumberSetting(kName, 0, 2000), c.expected);
    const std::string told = testing::internal::GetCapturedStderr();
    // The unset and the empty text must pass silently, while every rejected text must produce a
    // message naming the variable.
    EXPECT_EQ(told.find(kName) != std::string::npos, c.told) << told;
  }
}

// Here 0 is whole and plain decimal but lies below the least of 1, and the notice must spell out
// the allowed range.
TEST(Settings, ANumberBelowTheLeastIsIgnored) {
  const test_support::ScopedSetting setting(kName, "0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform::GetNumberSetting(kName, 1, 10), std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("from 1 to 10"), std::string::npos);
}

// Choices match exactly: another case ("Abort"), a trailing space or a word not in the list all
// read as unset and are told.
TEST(Settings, ChoicesAreTakenOnlyAsListed) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::string> expected;
    bool told;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"abort", "abort", false},
      {"stay", "stay", false},
      {"Abort", std::nullopt, true},
      {"abort ", std::nullopt, true},
      {"crash", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    const test_support::ScopedSetting setting(kName, c.text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform::GetChoiceSetting(kName, {"abort", "stay"}), c.expected);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.find(kName) != std::string::npos, c.told) << told;
  }
}

}  // namespace

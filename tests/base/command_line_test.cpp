/*
 * Table tests for small base helpers: building a command line from a key map, quoting one
 * argument, comparing version texts, splitting a URL into base and query pairs, and retrying an
 * action with a delay. Most cases list inputs beside expected outputs, loop over them and print
 * the input on failure. The retry cases also time the calls with the steady clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/command_line.h"
#include "base/retry.h"
#include "base/text_convert.h"
#include "base/url.h"
#include "base/version.h"

namespace {
using Clock = std::chrono::steady_clock;

// Keys come out sorted, each written as "--key", the quoted value and a trailing space. For
// example {b:2, a:"x y"} puts a first, and an empty map gives an empty string.
TEST(CommandLine, BuildsOptionsInKeyOrder) {
  EXPECT_EQ(BuildCommandLine(std::map<std::string, std::string>{{"b", "2"}, {"a", "x y"}}),
            u"--a \"x y\" --b \"2\" ");
  EXPECT_EQ(BuildCommandLine(std::map<std::string, std::string>{}), u"");
  EXPECT_EQ(BuildCommandLine(std::map<std::string, std::string>{
                {"install-directory", "C:\\Program Files\\Pelrin\\"},
                {"from-source", "{\"channel_id\":\"7\"}"},
                {"mode", ""}}),
            u"--from-source \"{\\\"channel_id\\\":\\\"7\\\"}\" "
            u"--install-directory \"C:\\\\Program Files\\\\Pelrin\\\\\" "
            u"--mode \"\" ");
  // Keys order by unsigned code units, so UTF-8 keys come after ASCII ones.
  EXPECT_EQ(BuildCommandLine(std::map<std::string, std::string>{{"\xC3\xA9", "1"}, {"z", "2"}}),
            u"--z \"2\" --\u00E9 \"1\" ");
  // The wide-string overload sorts and quotes in the same way.
  EXPECT_EQ(BuildCommandLine(std::map<WString, WString>{{u"pseudo-protocol", u"kivoral://client/windowActive"},
                                                        {u"mode", u"\u4E2D"}}),
            u"--mode \"\u4E2D\" --pseudo-protocol \"kivoral://client/windowActive\" ");
}

TEST(CommandLine, QuoteArgumentEscapesEveryBackslashAndQuote) {
  const std::pair<std::string, WString> cases[] = {
      {"", u"\"\" "},
      {"plain", u"\"plain\" "},
      {"C:\\Program Files\\app", u"\"C:\\\\Program Files\\\\app\" "},
      {"ends\\", u"\"ends\\\\\" "},
      {"say \"hi\"", u"\"say \\\"hi\\\"\" "},
      {"a\\\"b", u"\"a\\\\\\\"b\" "},
      {"\xE4\xB8\xAD", u"\"\u4E2D\" "},
  };
  // Both overloads must give the same text, so each narrow input is also converted to wide and
  // passed as a view.
  for (const auto& [value, quoted] : cases) {
    EXPECT_EQ(QuoteArgument(value), quoted) << value;
    EXPECT_EQ(QuoteArgument(WStringView(Utf8ToWide(value))), quoted) << value;
  }
}

// Each pair both ways round: a's fields bound the comparison, so the two
// directions need not be opposites.
TEST(Version, ComparesTheFieldsOfTheFirstVersion) {
  // The expected results are -1, 0 or 1, one for each direction of the comparison.
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int32_t a_vs_b;
    int32_t b_vs_a;
  };
  // Fields compare as numbers, not text: "10.0" against "9.9" compares 10 with 9 and gives 1, and
  // "1.02" equals "1.2".
  const Case cases[] = {
      {u"3.0.86.9", u"3.0.87.0", -1, 1},
      {u"3.0.87.0", u"3.0.87.0", 0, 0},
      {u"10.0", u"9.9", 1, -1},
      {u"1.2", u"1.2.3", 0, 1},  // b's extra field is not compared; a lacking one loses
      {u"1.2", u"1.2.0", 0, 1},
      {u"1.2", u"1.2.0.0.1", 0, 1},
      {u"1.x", u"1.0", -1, 1},
      {u"1.x", u"1.y", 0, 0},
      {u"1.x", u"1", 0, 0},  // both second fields are no number
      {u"1.02", u"1.2", 0, 0},
      {u"1..2", u"1.0.2", -1, 1},  // an empty field is not a number
      {u"1.2abc", u"1.2", 0, 0},   // reading stops at the first non-digit
      {u"1. 3", u"1.3", 0, 0},     // leading blanks are skipped
      {u"1.+3", u"1.3", 0, 0},     // so is a sign
      {u"18446744073709551615", u"18446744073709551614", 1, -1},
      {u"18446744073709551616", u"1", -1, 1},  // beyond 64 bits
      {u"", u"", 0, 0},
      {u"", u"0", 0, 1},  // an empty text has no fields at all
      {u"", u"1.5", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.a_vs_b) << WideToUtf8(c.a) << " vs " << WideToUtf8(c.b);
    EXPECT_EQ(CompareVersion(c.b, c.a), c.b_vs_a) << WideToUtf8(c.b) << " vs " << WideToUtf8(c.a);
  }
}

TEST(Url, SplitsBaseAndQuery) {
  // The query is an unordered_map, so the expected pairs match in any order, and a repeated key
  // keeps its last value, as "h?a=1&a=2" gives a=2.
  struct Case {
    const char* url;
    const char* base;
    std::unordered_map<std::string, std::string> query;
  };
  // The base is the text before the last "?", taken from the last line, and is empty when there is
  // no "?". Pairs with no key or no "=" are dropped, as "h?a=&b" and "h?=v" show.
  const Case cases[] = {
      {"https://h/p?a=1&b=2", "https://h/p", {{"a", "1"}, {"b", "2"}}},
      {"https://h/p", "", {}},
      {"https://h/p;k=v", "", {{"https://h/p;k", "v"}}},  // pairs are found without a "?"
      {"https://h/p?x=1?y=2", "https://h/p?x=1", {{"x", "1"}, {"y", "2"}}},
      {"h?a=1&a=2", "h", {{"a", "2"}}},
      {"h?a=&b", "h", {{"a", ""}}},
      {"h?=v&k=v=w", "h", {{"k", "v=w"}}},
      {"?a=1", "", {{"a", "1"}}},
      {"", "", {}},
      {"line one\n?x=1\nbase?y=2", "base", {{"x", "1\nbase"}, {"y", "2"}}},
  };
  for (const auto& c : cases) {
    const ParsedUrl parsed = ParseUrl(c.url);
    EXPECT_EQ(parsed.base, c.base) << c.url;
    EXPECT_EQ(parsed.query, c.query) << c.url;
  }
}

// A first-call success returns at once: one call, under 400 ms despite the 500 ms delay. The
// second run succeeds on call 2 after a single 100 ms wait.
TEST(Retry, StopsAtTheFirstSuccess) {
  int calls = 0;
  const auto start = Clock::now();
  EXPECT_TRUE(RetryWithDelay([&] { return ++calls == 1; }, 3, 500));
  EXPECT_EQ(calls, 1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));

  calls = 0;
  EXPECT_TRUE(RetryWithDelay([&] { return ++calls == 2; }, 3, 100));
  EXPECT_EQ(calls, 2);
}

// Three failures at 200 ms each take at least 600 ms, which shows the delay also follows the last
// failure.
TEST(Retry, SleepsAfterEveryFailureIncludingTheLast) {
  int calls = 0;
  const auto start = Clock::now();
  EXPECT_FALSE(RetryWithDelay([&] { ++calls; return false; }, 3, 200));
  EXPECT_EQ(calls, 3);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
}

// A count of zero or below runs nothing and returns false. A negative delay still allows all four
// calls, and an empty std::function throws on its first call.
TEST(Retry, EdgeArguments) {
  int calls = 0;
  EXPECT_FALSE(RetryWithDelay([&] { ++calls; return true; }, 0, 100));
  EXPECT_FALSE(RetryWithDelay([&] { ++calls; return true; }, -2, 100));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(RetryWithDelay([&] { ++calls; return false; }, 4, -5));
  EXPECT_EQ(calls, 4);
  EXPECT_THROW(RetryWithDelay(std::function<bool()>(), 1, 0), std::bad_function_call);

  // The weak pointer expires only if the moved-in lambda, with its captured shared_ptr, has been
  // destroyed by the time RetryWithDelay returns.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  RetryWithDelay([held = std::move(token)] { return false; }, 1, 0);
  EXPECT_TRUE(watch.expired());  // the action was destroyed
}

}  // namespace

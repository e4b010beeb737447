/*
 * Tests the platform JSON wrappers. ParseJson accepts nesting up to kMaxJsonDepth and throws the
 * library's own parse_error beyond it, whether it reads a string or a stream. ParseJsonOrDiscarded
 * returns a discarded value instead of throwing. JsonInteger<T> returns a JSON number only when it
 * is a whole value inside T's range, and throws type_error for anything else.
 */
#include "platform/json_input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

// NestedArrays(3) gives "[[[]]]": depth opening brackets and then as many closing ones, so the
// innermost array is empty.
std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// NestedObjects(2) gives {"a":{"a":0}}: depth objects, each holding the next one under key a, with
// 0 at the centre.
std::string NestedObjects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "0";
  text += std::string(depth, '}');
  return text;
}

TEST(ParseJson, NestingUpToTheLimitParses) {
  const json arrays = platform::ParseJson(NestedArrays(platform::kMaxJsonDepth));
  EXPECT_TRUE(arrays.is_array());
  // Dumping must give back the exact text, which shows that no level was lost at the limit.
  EXPECT_EQ(arrays.dump(), NestedArrays(platform::kMaxJsonDepth));
  EXPECT_TRUE(platform::ParseJson(NestedObjects(platform::kMaxJsonDepth)).is_object());
  EXPECT_EQ(platform::ParseJson(R"({"a":[1,{"b":null}],"c":"x"})"), json::parse(R"({"a":[1,{"b":null}],"c":"x"})"));
}

TEST(ParseJson, DeeperNestingIsAParseError) {
  // One level past the limit tests the boundary itself. The very deep texts must fail the same way
  // whether they sit inside a valid object or are never closed at all.
  const std::string texts[] = {
      NestedArrays(platform::kMaxJsonDepth + 1),
      NestedObjects(platform::kMaxJsonDepth + 1),
      NestedArrays(70000),
      NestedObjects(65000),
      R"({"ok":1,"deep":)" + NestedArrays(70000) + "}",
      std::string(70000, '['),  // never closed
  };
  // Each text goes through all three entry points, so the string form, the stream form and the
  // non-throwing form must agree.
  for (const std::string& text : texts) {
    // The trace keeps only the first 20 characters and the length, because some texts run to 70000
    // bytes.
    SCOPED_TRACE(text.substr(0, 20) + "... " + std::to_string(text.size()) + " bytes");
    EXPECT_THROW((void)platform::ParseJson(text), json::parse_error);
    std::istringstream in(text);
    EXPECT_THROW((void)platform::ParseJson(in), json::parse_error);
    EXPECT_TRUE(platform::ParseJsonOrDiscarded(text).is_discarded());
  }
}

// Errors that have nothing to do with depth must keep the same exception type that plain library
// parsing gives.
TEST(ParseJson, OtherErrorsStayTheLibrarysOwn) {
  EXPECT_THROW((void)platform::ParseJson("{not json"), json::parse_error);
  EXPECT_THROW((void)platform::ParseJson(""), json::parse_error);
  std::istringstream in("[1,2");
  EXPECT_TRUE(platform::ParseJsonOrDiscarded(in).is_discarded());
  std::istringstream good(R"({"a":1})");
  EXPECT_EQ(platform::ParseJsonOrDiscarded(good), json::parse(R"({"a":1})"));
}

// fits says whether JsonInteger<T> must succeed; value is checked only when fits is true.
template <typename T>
struct IntegerCase {
  const char* text;
  bool fits;
  T value;
};

template <typename T>
void CheckIntegers(std::initializer_list<IntegerCase<T>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is parsed with the plain library, so only JsonInteger's conversion is under test.
    const json value = json::parse(c.text);
    if (c.fits) {
      EXPECT_EQ(platform::JsonInteger<T>(value), c.value);
    } else {
      EXPECT_THROW((void)platform::JsonInteger<T>(value), json::type_error);
    }
  }
}

TEST(JsonInteger, OnlyValuesTheTypeHolds) {
  // A floating value counts when it is whole and in range: 3.0 gives 3. Values such as 2.5, -0.5
  // and 2147483648.0 fail, 4294967297 fails instead of wrapping, and booleans, strings, null and
  // arrays fail.
  CheckIntegers<int32_t>({
      {"5", true, 5},
      {"-5", true, -5},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"3.0", true, 3},
      {"-2147483648.0", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"4294967297", false, 0},
      {"2147483648.0", false, 0},
      {"1e300", false, 0},
      {"-1e300", false, 0},
      {"2.5", false, 0},
      {"-0.5", false, 0},
      {"true", false, 0},
      {"\"5\"", false, 0},
      {"null", false, 0},
      {"[5]", false, 0},
  });
  CheckIntegers<uint32_t>({
      {"4294967295", true, UINT32_MAX},
      {"4294967295.0", true, UINT32_MAX},
      {"4294967296", false, 0},
      {"-1", false, 0},
  });
  CheckIntegers<int64_t>({
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808.0", true, INT64_MIN},
      {"9223372036854775808.0", false, 0},  // 2^63
      {"9223372036854775808", false, 0},
  });
  // 18446744073709549568.0 is the largest double below 2^64 and must convert, while 2^64 itself is
  // just outside the range; -0.0 counts as zero.
  CheckIntegers<uint64_t>({
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709549568.0", true, 18446744073709549568ull},  // the largest double below 2^64
      {"18446744073709551616.0", false, 0},                       // 2^64
      {"1e30", false, 0},
      {"-1", false, 0},
      {"-0.0", true, 0},
  });
}

// A string fails with type_error id 302, and its message names both the wanted kind and the actual
// one.
TEST(JsonInteger, ErrorNamesTheKind) {
  try {
    (void)platform::JsonInteger<int32_t>(json("x"));
    FAIL();
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 302);
    EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos) << e.what();
  }
}

}  // namespace

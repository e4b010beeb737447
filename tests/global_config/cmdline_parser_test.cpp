/*
 * Tests cmdline::parser on wide-string argument lists, and the number readers ReadInt32 and
 * ReadUint64 on a table of texts. Args puts a program name before the given words, as argv does.
 * MakeParser declares four long options, each with true as its fourth argument and a default. The
 * defaults case shows that each of them adds an error when absent. The parse cases check both the
 * --name=value and the --name value forms, which value wins when an option repeats, and where
 * unknown options and free words go.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "global_config/cmdline_parser.h"
#include "platform/wide.h"

namespace {

std::vector<WString> Args(std::initializer_list<const char*> items) {
  std::vector<WString> args{u"setup.exe"};
  for (const char* item : items) args.push_back(platform::FromUtf8(item));
  return args;
}

cmdline::parser MakeParser() {
  cmdline::parser p;
  p.add<int32_t>("mode", 0, "", true, 0);
  p.add<uint64_t>("force-channel", 0, "", true, 0);
  p.add<WString>("install-path", 0, "", true, WString());
  p.add<int32_t>("from", 0, "", true, 0);
  return p;
}

struct NumberCase {
  const char* text;
  // The expected int32 is held in an int64 so the case for -2147483648 can be written as a plain
  // literal.
  std::optional<int64_t> int32_value;
  std::optional<uint64_t> uint64_value;
};

// Lets gtest print the case's text in failure messages instead of raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CmdlineNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P(CmdlineNumbers, WholeTextDecimalOnly) {
  const NumberCase& c = GetParam();
  const WString text = platform::FromUtf8(c.text);
  const auto i = cmdline::ReadInt32(text);
  const auto u = cmdline::ReadUint64(text);
  EXPECT_EQ(i.has_value(), c.int32_value.has_value()) << c.text;
  if (i && c.int32_value) {
    EXPECT_EQ(*i, *c.int32_value) << c.text;
  }
  EXPECT_EQ(u.has_value(), c.uint64_value.has_value()) << c.text;
  if (u && c.uint64_value) {
    EXPECT_EQ(*u, *c.uint64_value) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CmdlineNumbers,
    testing::Values(NumberCase{"2", 2, 2u}, NumberCase{"  7", 7, 7u}, NumberCase{"-1", -1, std::nullopt},
                    NumberCase{"+5", 5, 5u}, NumberCase{"abc", std::nullopt, std::nullopt},
                    NumberCase{"12x", std::nullopt, std::nullopt}, NumberCase{"7 ", std::nullopt, std::nullopt},
                    NumberCase{"", std::nullopt, std::nullopt}, NumberCase{"-", std::nullopt, std::nullopt},
                    NumberCase{"2147483647", 2147483647, 2147483647u},
                    NumberCase{"2147483648", std::nullopt, 2147483648u},
                    NumberCase{"-2147483648", -2147483648LL, std::nullopt},
                    NumberCase{"18446744073709551615", std::nullopt, 18446744073709551615ull},
                    NumberCase{"18446744073709551616", std::nullopt, std::nullopt}));

TEST(CmdlineParser, BothSyntaxesAndLastValidValueCounts) {
  cmdline::parser p = MakeParser();
  // --from 9 is read, then --from x cannot be read: the 9 stays and an error is recorded.
  p.parse(Args({"--mode=2", "--force-channel", "123", "--from", "9", "--from", "x"}));
  EXPECT_TRUE(p.exist("mode"));
  EXPECT_EQ(p.get<int32_t>("mode"), 2);
  EXPECT_EQ(p.get<uint64_t>("force-channel"), 123u);
  EXPECT_TRUE(p.exist("from"));
  EXPECT_EQ(p.get<int32_t>("from"), 9);
  EXPECT_FALSE(p.errors().empty());
}

TEST(CmdlineParser, ValueArgumentIsTakenWhateverItLooksLike) {
  cmdline::parser p = MakeParser();
  // The word after --install-path is its value even though it looks like an option, so mode is
  // never set.
  p.parse(Args({"--install-path", "--mode=3"}));
  EXPECT_EQ(p.get<WString>("install-path"), u"--mode=3");
  EXPECT_FALSE(p.exist("mode"));
}

TEST(CmdlineParser, EmptyTextValueAndMissingValue) {
  cmdline::parser p = MakeParser();
  // --install-path= gives an empty value that still counts as present; --mode at the end has no
  // value and stays unset.
  p.parse(Args({"--install-path=", "--mode"}));
  EXPECT_TRUE(p.exist("install-path"));
  EXPECT_EQ(p.get<WString>("install-path"), u"");
  EXPECT_FALSE(p.exist("mode"));
}

TEST(CmdlineParser, UnknownOptionsAndFreeArgumentsAreSetApart) {
  cmdline::parser p = MakeParser();
  // "value" after the undeclared --unknown lands in rest() with "free", while "-x" appears in
  // neither.
  p.parse(Args({"--unknown", "value", "free", "-x", "--mode", "1"}));
  EXPECT_TRUE(p.exist("mode"));
  EXPECT_EQ(p.rest(), (std::vector<WString>{u"value", u"free"}));
  EXPECT_FALSE(p.exist("unknown"));
  EXPECT_FALSE(p.get<int32_t>("unknown"));
}

TEST(CmdlineParser, TypedGetAndDefaults) {
  cmdline::parser p = MakeParser();
  p.parse(Args({}));
  EXPECT_FALSE(p.exist("mode"));
  EXPECT_EQ(p.get<int32_t>("mode"), 0);
  // A get of a type other than the declared one gives nothing, as does a get of an undeclared
  // name.
  EXPECT_FALSE(p.get<WString>("mode"));
  EXPECT_FALSE(p.get<int32_t>("force-channel"));
  // Missing needed options only add errors.
  EXPECT_EQ(p.errors().size(), 4u);
}

}  // namespace

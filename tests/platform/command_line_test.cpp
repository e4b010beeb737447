/*
 * Checks the command-line helpers against the Windows splitting rules in three ways: a table of
 * whole lines with the argument vectors they split into, a round trip that quotes each argument
 * and splits it back, and exact outputs showing where quoting is or is not added.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/command_line.h"

using platform::JoinCommandLine;
using platform::QuoteWindowsArgument;
using platform::SplitArguments;
using platform::SplitCommandLine;

TEST(CommandLine, SplitsByTheWindowsRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> argv;
  } cases[] = {
      {u"", {}},
      {u"prog", {u"prog"}},
      {u"\"C:\\Program Files\\a.exe\" x", {u"C:\\Program Files\\a.exe", u"x"}},
      // The program name takes no escapes: a backslash before its closing
      // quote stays.
      {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
      {u"p a  b\t c", {u"p", u"a", u"b", u"c"}},
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p \"C:\\x\\\\\" y", {u"p", u"C:\\x\\", u"y"}},
      {u"p --from-source=\"{\\\"a\\\":1}\"", {u"p", u"--from-source={\"a\":1}"}},
      {u"p \"unterminated arg", {u"p", u"unterminated arg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.line), c.argv) << std::string(c.line.begin(), c.line.end());
  }
}

TEST(CommandLine, QuotingRoundTripsEveryArgument) {
  const std::vector<std::u16string> args = {
      u"plain", u"", u"two words", u"tab\there", u"say \"hi\"", u"trailing\\", u"C:\\Program Files\\",
      u"\\\\server\\share", u"a\\\\\"b", u"\"", u"\\", u"\u4e2d\u6587 text",
  };
  for (const auto& a : args) {
    EXPECT_EQ(SplitArguments(QuoteWindowsArgument(a)), std::vector<std::u16string>{a})
        << std::string(a.begin(), a.end());
  }
  std::vector<std::u16string> argv = {u"C:\\Program Files\\Pelrin\\Pelrin.exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(SplitCommandLine(JoinCommandLine(argv)), argv);
}

TEST(CommandLine, JoinQuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(JoinCommandLine({u"C:\\a b\\p.exe"}), u"\"C:\\a b\\p.exe\"");
  EXPECT_EQ(JoinCommandLine({u"p.exe", u"x", u"y z"}), u"p.exe x \"y z\"");
  // The trailing backslash is doubled because it comes right before the added closing quote, which
  // would otherwise be read as escaped.
  EXPECT_EQ(QuoteWindowsArgument(u"a b\\"), u"\"a b\\\\\"");
}

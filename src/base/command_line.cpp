/*
 * Turns option maps into command-line text, quoting each value and leaving a trailing space after
 * it.
 */
#include "base/command_line.h"

#include "base/string_util.h"
#include "base/text_convert.h"

WString QuoteArgument(std::string_view value) {
  if (value.empty()) return u"\"\" ";
  // Backslashes are doubled before quotes are escaped, so the backslash added for a quote stays
  // single: a"b becomes "a\"b" with a trailing space.
  std::string escaped = ReplaceAll(value, "\\", "\\\\");
  escaped = ReplaceAll(escaped, "\"", "\\\"");
  return Utf8ToWide("\"" + escaped + "\" ");
}

WString QuoteArgument(WStringView value) {
  if (value.empty()) return u"\"\" ";
  WString escaped = ReplaceAll(value, u"\\", u"\\\\");
  escaped = ReplaceAll(escaped, u"\"", u"\\\"");
  return u"\"" + escaped + u"\" ";
}

WString BuildCommandLine(const std::map<std::string, std::string>& options) {
  WString line;
  // std::map iterates in key order, so {b:1, a:2} gives --a "2" --b "1".
  for (const auto& [key, value] : options) line += Utf8ToWide("--" + key + " ") + QuoteArgument(value);
  return line;
}

WString BuildCommandLine(const std::map<WString, WString>& options) {
  WString line;
  for (const auto& [key, value] : options) line += u"--" + key + u" " + QuoteArgument(value);
  return line;
}

/*
 * Splits Windows command lines into arguments and joins them back. SplitCommandLine reads the
 * program name by its own rule and passes the rest to SplitArguments. QuoteWindowsArgument
 * reverses SplitArguments' escaping, and JoinCommandLine uses it for every argument after the
 * first.
 */
#include "platform/command_line.h"

namespace platform {
namespace {

bool IsBlank(WChar c) { return c == u' ' || c == u'\t'; }

bool NeedsQuotes(WStringView arg) {
  if (arg.empty()) return true;
  for (WChar c : arg) {
    if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"') return true;
  }
  return false;
}

}  // namespace

std::vector<WString> SplitArguments(WStringView text) {
  std::vector<WString> out;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && IsBlank(text[i])) ++i;
    // Trailing blanks end the loop here, so they never produce an empty argument.
    if (i >= n) break;
    WString arg;
    bool quoted = false;
    while (i < n) {
      const WChar c = text[i];
      if (c == u'\\') {
        size_t slashes = 0;
        while (i < n && text[i] == u'\\') {
          ++slashes;
          ++i;
        }
        // Three backslashes and a quote give one backslash and a literal quote; two backslashes
        // give one backslash and leave the quote to open or close a quoted part.
        if (i < n && text[i] == u'"') {
          arg.append(slashes / 2, u'\\');
          if (slashes % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
          // An even count leaves the quote to the next round, where it opens
          // or closes a quoted part.
        } else {
          // Backslashes that do not precede a quote stay as they are: a\\b keeps both.
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // With "a""b" the first quote opens, the doubled quote inside adds one quote, and the last
        // quote closes, which gives a"b.
        if (quoted && i + 1 < n && text[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      arg.push_back(c);
      ++i;
    }
    // The argument is pushed even when empty, so "" yields one empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

std::vector<WString> SplitCommandLine(WStringView line) {
  std::vector<WString> out;
  if (line.empty()) return out;
  size_t i = 0;
  WString program;
  // A quoted program name ends at the next quote with no escapes; an unclosed one takes the rest
  // of the line.
  if (line[0] == u'"') {
    size_t close = line.find(u'"', 1);
    if (close == WStringView::npos) {
      program.assign(line.substr(1));
      i = line.size();
    } else {
      program.assign(line.substr(1, close - 1));
      i = close + 1;
    }
  } else {
    while (i < line.size() && !IsBlank(line[i])) ++i;
    program.assign(line.substr(0, i));
  }
  out.push_back(std::move(program));
  // The arguments start right after the closing quote, so "a b"c gives the program a b and the
  // argument c.
  for (auto& a : SplitArguments(line.substr(i))) out.push_back(std::move(a));
  return out;
}

WString QuoteWindowsArgument(WStringView arg) {
  if (!NeedsQuotes(arg)) return WString(arg);
  WString out = u"\"";
  size_t i = 0;
  while (true) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == u'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      // Backslashes in front of the closing quote must not escape it.
      out.append(slashes * 2, u'\\');
      break;
    }
    if (arg[i] == u'"') {
      // An argument a\" becomes "a\\\"": the backslash count is doubled, and one more backslash
      // escapes the quote.
      out.append(slashes * 2 + 1, u'\\');
      out.push_back(u'"');
    } else {
      out.append(slashes, u'\\');
      out.push_back(arg[i]);
    }
    ++i;
  }
  out.push_back(u'"');
  return out;
}

WString JoinCommandLine(const std::vector<WString>& argv) {
  WString out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      const WString& p = argv[0];
      // The program name does not go through QuoteWindowsArgument, because SplitCommandLine reads
      // it without escapes.
      const bool quote = p.empty() || p.find_first_of(u" \t") != WString::npos;
      if (quote) {
        out += u'"';
        out += p;
        out += u'"';
      } else {
        out += p;
      }
    } else {
      out += u' ';
      out += QuoteWindowsArgument(argv[i]);
    }
  }
  return out;
}

}  // namespace platform

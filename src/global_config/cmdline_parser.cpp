/*
 * Parses long options and reads their values, recording errors instead of throwing. parse walks
 * the arguments after the first. For each "--name" it routes the value text to Set, which converts
 * the text to the option's registered type through the shared ReadDecimal helper. It then checks
 * the required options in the order they were registered. Options that fail keep their default
 * value and stay marked as not given.
 */
#include "global_config/cmdline_parser.h"

#include <limits>

namespace cmdline {
namespace {

// Accepts the six ASCII white-space characters only.
bool IsSpace(WChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f'; }

// Digits after optional white space and an optional sign; false when the
// text has no digits, other characters, or a magnitude beyond `limit`.
bool ReadDecimal(WStringView text, bool allow_minus, uint64_t limit_positive, uint64_t limit_negative,
                 bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  *negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    *negative = text[i] == u'-';
    if (*negative && !allow_minus) return false;
    ++i;
  }
  // Text that is empty, blank, or only a sign has no digits and is refused.
  if (i == text.size()) return false;
  // Negative numbers get their own limit, so the int32 reader accepts a magnitude of 2^31 and
  // therefore -2147483648.
  const uint64_t limit = *negative ? limit_negative : limit_positive;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const WChar c = text[i];
    if (c < u'0' || c > u'9') return false;
    const uint64_t digit = c - u'0';
    // Tests value*10+digit <= limit without overflowing: with limit 2147483647 and value
    // 214748364, digit 7 passes ((2147483640)/10 = 214748364), while digit 8 fails (214748363 <
    // 214748364).
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *magnitude = value;
  return true;
}

}  // namespace

std::optional<int32_t> ReadInt32(WStringView text) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (!ReadDecimal(text, true, std::numeric_limits<int32_t>::max(), uint64_t{1} << 31, &negative, &magnitude)) {
    return std::nullopt;
  }
  // The negation runs in 64 bits, so a magnitude of 2^31 becomes INT32_MIN without overflowing.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
}

std::optional<uint64_t> ReadUint64(WStringView text) {
  bool negative = false;
  uint64_t magnitude = 0;
  // Minus signs are refused here, even in "-0"; a leading '+' is accepted.
  if (!ReadDecimal(text, false, std::numeric_limits<uint64_t>::max(), 0, &negative, &magnitude)) {
    return std::nullopt;
  }
  return magnitude;
}

void parser::Set(const std::string& name, const WString& text) {
  // parse only calls Set for registered names, so at() finds the option.
  Option& option = options_.at(name);
  // Text options take any value, including an empty string, and never record an error.
  if (std::holds_alternative<WString>(option.value)) {
    option.value = text;
    option.given = true;
    return;
  }
  bool ok = false;
  if (std::holds_alternative<int32_t>(option.value)) {
    if (const auto v = ReadInt32(text)) {
      option.value = *v;
      ok = true;
    }
  } else if (const auto v = ReadUint64(text)) {
    option.value = *v;
    ok = true;
  }
  // On failure the option keeps its previous value and stays not given.
  if (ok) {
    option.given = true;
  } else {
    errors_.push_back("option value is invalid: --" + name + "=" + platform::ToUtf8(text));
  }
}

bool parser::parse(const std::vector<WString>& args) {
  errors_.clear();
  rest_.clear();
  for (size_t i = 1; i < args.size(); ++i) {
    const WString& arg = args[i];
    if (arg.size() >= 2 && arg[0] == u'-' && arg[1] == u'-') {
      const size_t eq = arg.find(u'=');
      // "--size=10" yields name "size" with value "10"; "--size" takes the next argument as its
      // value; "--" alone yields an empty name.
      const std::string name = platform::ToUtf8(WStringView(arg).substr(2, eq == WString::npos ? WString::npos : eq - 2));
      if (options_.find(name) == options_.end()) {
        errors_.push_back("undefined option: --" + name);
        continue;
      }
      if (eq != WString::npos) {
        Set(name, arg.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is consumed as the value even when it starts with "-".
        Set(name, args[++i]);
      } else {
        errors_.push_back("option needs value: --" + name);
      }
    } else if (!arg.empty() && arg[0] == u'-') {
      errors_.push_back("undefined short option: " + platform::ToUtf8(arg));
    } else {
      rest_.push_back(arg);
    }
  }
  // Walking order_ reports missing required options in registration order; a name added twice is
  // checked twice.
  for (const std::string& name : order_) {
    const Option& option = options_.at(name);
    if (option.need && !option.given) errors_.push_back("need option: --" + name);
  }
  return errors_.empty();
}

bool parser::exist(const std::string& name) const {
  const auto it = options_.find(name);
  return it != options_.end() && it->second.given;
}

}  // namespace cmdline

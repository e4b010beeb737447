#include "base/version.h"

#include <optional>
#include <vector>

#include "base/string_util.h"

namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// A field read the way the C library's unsigned conversion reads it:
// leading white space skipped, an optional sign (a minus negates modulo
// 2^64), then at least one decimal digit; reading stops at the first
// non-digit. Nothing when there are no digits or the number needs more than
// 64 bits.
std::optional<uint64_t> ReadField(WStringView field) {
  size_t i = 0;
  while (i < field.size() && IsSpace(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == u'+' || field[i] == u'-')) negative = field[i++] == u'-';
  const size_t digits_at = i;
  uint64_t value = 0;
  for (; i < field.size() && field[i] >= u'0' && field[i] <= u'9'; ++i) {
    const uint64_t digit = field[i] - u'0';
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (i == digits_at) return std::nullopt;
  return negative ? 0 - value : value;
}

}  // namespace

int32_t CompareVersion(WStringView a, WStringView b) {
  const std::vector<WString> fa = SplitString(a, u".");
  const std::vector<WString> fb = SplitString(b, u".");
  // a's fields bound the walk: fields b has beyond them are never looked at,
  // and a field b lacks reads as no number.
  for (size_t i = 0; i < fa.size(); ++i) {
    const std::optional<uint64_t> va = ReadField(fa[i]);
    const std::optional<uint64_t> vb = i < fb.size() ? ReadField(fb[i]) : std::nullopt;
    if (va && !vb) return 1;
    if (!va && vb) return -1;
    if (va && vb && *va != *vb) return *va > *vb ? 1 : -1;
  }
  return 0;
}

/*
 * Splits wide strings on a delimiter and replaces substrings, with one template serving both the
 * narrow and the wide ReplaceAll.
 */
#include "base/string_util.h"

namespace {

template <typename Char>
std::basic_string<Char> ReplaceAllIn(std::basic_string_view<Char> text,
                                      std::basic_string_view<Char> from,
                                      std::basic_string_view<Char> to) {
  std::basic_string<Char> out(text);
  // An empty pattern would be found at every position, so the loop would never end.
  if (from.empty()) return out;
  size_t at = 0;
  while ((at = out.find(from, at)) != std::basic_string<Char>::npos) {
    out.replace(at, from.size(), to);
    // The search resumes past the inserted text: "aaa" with "a" to "aa" gives "aaaaaa" instead of
    // looping forever.
    at += to.size();
  }
  return out;
}

}  // namespace

std::vector<WString> SplitString(WStringView text, WStringView delimiter) {
  std::vector<WString> pieces;
  if (text.empty()) return pieces;
  if (delimiter.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t at = 0;
  for (;;) {
    const size_t found = text.find(delimiter, at);
    if (found == WStringView::npos) {
      pieces.emplace_back(text.substr(at));
      return pieces;
    }
    pieces.emplace_back(text.substr(at, found - at));
    // "1.2." split on "." yields "1" (at goes 0 to 2), then "2" (2 to 4), then the empty tail from
    // 4.
    at = found + delimiter.size();
  }
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  return ReplaceAllIn(text, from, to);
}

WString ReplaceAll(WStringView text, WStringView from, WStringView to) {
  return ReplaceAllIn(text, from, to);
}

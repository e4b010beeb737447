/*
 * Turns attribute value text into ints, doubles, rectangles, sizes, booleans and quoted name/value
 * pairs. Each parser trims blanks and answers nullopt on malformed text. ParseRect and ParseSize
 * go through ParseInts, which splits on commas and parses each part with ParseInt.
 */
#include "ui/attribute_text.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace ui {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Gives exactly max_count ints: empty parts and missing trailing parts become 0, so "5,,7" with 4
// gives {5, 0, 7, 0}. One part too many, as "1,2,3,4,5" for a rectangle, gives nullopt.
std::optional<std::vector<int>> ParseInts(std::string_view text, size_t max_count) {
  std::vector<int> out;
  while (true) {
    const size_t comma = text.find(',');
    std::string_view part = Trim(text.substr(0, comma));
    if (out.size() == max_count) return std::nullopt;
    if (!part.empty()) {
      std::optional<int> v = ParseInt(part);
      if (!v) return std::nullopt;
      out.push_back(*v);
    } else {
      out.push_back(0);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  out.resize(max_count, 0);
  return out;
}

}  // namespace

// The '+' is dropped because std::from_chars rejects it. Every remaining character must be used
// and the value must fit in int, so "12px" and "+" both give nullopt.
std::optional<int> ParseInt(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> ParseDouble(std::string_view text) {
  // The copy supplies the terminating NUL that std::strtod needs; any characters left after the
  // number give nullopt.
  std::string copy(Trim(text));
  if (copy.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

std::optional<Rect> ParseRect(std::string_view text) {
  auto v = ParseInts(text, 4);
  if (!v) return std::nullopt;
  return Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<Size> ParseSize(std::string_view text) {
  auto v = ParseInts(text, 2);
  if (!v) return std::nullopt;
  return Size{(*v)[0], (*v)[1]};
}

// Only "true" in any letter case, or "1", is true; empty or any other text is false.
bool ParseBool(std::string_view text) { return EqualsNoCaseAscii(Trim(text), "true") || Trim(text) == "1"; }

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A value runs to the next matching quote, with no escapes. Pairs need no blank between them, so
// a='x'b="y" gives two pairs.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseAttributeList(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (true) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    const size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(Trim(text.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < text.size() && std::isspace(static_cast<unsigned char>(text[v]))) ++v;
    if (v >= text.size() || (text[v] != '\'' && text[v] != '"')) return std::nullopt;
    const char quote = text[v];
    const size_t close = text.find(quote, v + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.emplace_back(std::move(name), std::string(text.substr(v + 1, close - v - 1)));
    i = close + 1;
  }
  return out;
}

}  // namespace ui

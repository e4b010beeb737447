#include "base/url.h"

namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsKeyStop(char c) { return c == '?' || c == '&' || c == '='; }

}  // namespace

ParsedUrl ParseUrl(std::string_view url) {
  ParsedUrl out;
  // Base: the greedy "(.+)\?" of the first line that holds a "?" after its
  // first character (a dot does not match a line end).
  for (size_t line = 0; line < url.size();) {
    size_t end = line;
    while (end < url.size() && !IsLineEnd(url[end])) ++end;
    const std::string_view text = url.substr(line, end - line);
    const size_t question = text.rfind('?');
    if (question != std::string_view::npos && question >= 1) {
      out.base = std::string(text.substr(0, question));
      break;
    }
    line = end + 1;
  }
  // Pairs: repeated "([^?&=]+)=([^?&]*)" searches from the start.
  size_t at = 0;
  while (at < url.size()) {
    if (IsKeyStop(url[at])) {
      ++at;
      continue;
    }
    size_t key_end = at;
    while (key_end < url.size() && !IsKeyStop(url[key_end])) ++key_end;
    if (key_end == url.size() || url[key_end] != '=') {
      at = key_end;
      continue;
    }
    size_t value_end = key_end + 1;
    while (value_end < url.size() && url[value_end] != '?' && url[value_end] != '&') ++value_end;
    out.query[std::string(url.substr(at, key_end - at))] =
        std::string(url.substr(key_end + 1, value_end - key_end - 1));
    at = value_end;
  }
  return out;
}

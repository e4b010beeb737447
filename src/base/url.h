#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

// A URL split into the text before its last "?" and its key=value pairs.
struct ParsedUrl {
  std::string base;  // empty when the URL has no "?" after its first character
  std::unordered_map<std::string, std::string> query;
};

// `base` is everything before the last "?" (at least one character before
// it, on the first line that has such a "?"). `query` collects every
// "key=value" in the whole URL, base included: a key is one or more
// characters other than "?", "&" and "=", a value runs to the next "?" or
// "&" and may be empty; a repeated key keeps its last value. Nothing is
// percent-decoded. Thread-safe.
ParsedUrl ParseUrl(std::string_view url);

#pragma once
#include <string>
#include <string_view>

// Percent-encoding of a URL query value: the unreserved characters
// (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes "%XX" with upper-case
// hex digits; a blank is "%20", never "+".
std::string UrlEncode(std::string_view text);

#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks: the one
// codec of the program, and the one copy of its alphabet.
#include <string>
#include <string_view>

namespace base {

// The alphabet of RFC 4648 section 4, in its standard order.
inline constexpr char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[nodiscard]] std::string Base64Encode(std::string_view bytes);

// Decodes `text` up to its first zero character. Empty when that length is
// zero or not a multiple of 4. Characters outside the alphabet count as
// zero bits; nothing outside the text is read.
[[nodiscard]] std::string Base64Decode(std::string_view text);

}  // namespace base

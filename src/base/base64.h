#pragma once
// Base64 with the standard alphabet and "=" padding, no line breaks.
#include <string>
#include <string_view>

std::string Base64Encode(std::string_view bytes);

// Decodes `text` up to its first zero character. Empty when that length is
// zero or not a multiple of 4. Characters outside the alphabet count as
// zero bits; nothing outside the text is read.
std::string Base64Decode(std::string_view text);

#pragma once
// Wide text of the Windows environment: UTF-16 in std::u16string, because
// wchar_t is 32-bit here and several stored formats count UTF-16 bytes.
#include <string>
#include <string_view>

using WChar = char16_t;
using WString = std::u16string;
using WStringView = std::u16string_view;

namespace platform {

// The program's one UTF-8/UTF-16 codec (base's Utf8ToWide and WideToUtf8
// are these). Lossless where the input is valid; a malformed UTF-8 sequence
// becomes U+FFFD, one per maximal ill-formed subpart (overlong forms,
// surrogates and values past U+10FFFF are malformed), and a stray surrogate
// becomes U+FFFD.
WString FromUtf8(std::string_view utf8);
std::string ToUtf8(WStringView wide);

// ASCII-and-Latin case folding as Windows file and registry names compare
// (upper-casing of the BMP letters that have a simple upper-case form).
char32_t FoldCase(char32_t c);
bool EqualsNoCase(WStringView a, WStringView b);
bool EqualsNoCase(std::string_view utf8_a, std::string_view utf8_b);
WString ToUpperNoLocale(WStringView s);

}  // namespace platform

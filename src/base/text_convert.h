#pragma once
// Conversions between the program's two string kinds (UTF-8 in std::string,
// UTF-16 in WString) and the ANSI code page. They never fail: a malformed
// sequence becomes U+FFFD, one per maximal ill-formed subpart; a character
// that the ANSI code page lacks becomes '?'. Thread-safe, no state.
#include <string>
#include <string_view>

#include "platform/wide.h"

WString Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(WStringView wide);

// Text in the ANSI code page, which the setting PELRIN_ANSI_CODEPAGE names:
// an iconv encoding name ("GBK", "CP1252") or a Windows code-page number
// ("936"); UTF-8 when unset. An unknown code page falls back to UTF-8 (logged
// once per process).
std::string WideToAnsi(WStringView wide);

// The reverse of WideToAnsi: text in the ANSI code page decoded to UTF-16.
// A byte sequence the code page does not define becomes U+FFFD.
WString AnsiToWide(std::string_view ansi);

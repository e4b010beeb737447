#pragma once
// The pattern matcher that reads values out of WinHTTP response headers.
// Stateless; any thread.
#include <vector>

#include "platform/wide.h"

namespace web_client {

// Captures group 1 of every match of `pattern` in `text` (brace groups,
// bracket classes with backslash escapes, letter case ignored), leaving out
// repeats that differ only in case. False when either text is empty or the
// pattern does not parse.
[[nodiscard]] bool FindRegexGroups(const WString& pattern, const WString& text, std::vector<WString>* out);

}  // namespace web_client

#pragma once
// Splitting and replacing in strings. Thread-safe, no state.
#include <string>
#include <string_view>
#include <vector>

#include "platform/wide.h"

// Pieces of `text` between occurrences of `delimiter`, empty pieces
// included ("1.2." gives "1", "2", ""); no pieces for an empty text. An
// empty delimiter gives the whole text as one piece.
std::vector<WString> SplitString(WStringView text, WStringView delimiter);

// A copy of `text` with every occurrence of `from` replaced by `to`; the
// search goes on behind each inserted `to`, so a replacement is never
// searched again. An empty `from` changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
WString ReplaceAll(WStringView text, WStringView from, WStringView to);

#pragma once
#include <optional>
#include <string>

// A new random GUID as 36 characters: upper-case hex digits in groups of
// 8-4-4-4-12, no braces. All zeros when no random bytes can be had.
std::string NewGuidText();
// The same, or nothing when no random bytes can be had.
std::optional<std::string> TryNewGuidText();

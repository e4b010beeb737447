#pragma once
// The user's and the machine's known folders by CSIDL value, with a
// process-wide cache of the folders found. Any thread may call.
#include <cstdint>
#include <optional>

#include "platform/wide.h"

// Asks the system every time; nothing when it cannot tell.
std::optional<WString> QueryKnownFolderPath(std::int32_t csidl);
// Cached: the first non-empty answer per CSIDL stays for the whole process;
// empty answers are not cached, so they are asked for again.
WString GetKnownFolderPath(std::int32_t csidl);
WString GetKnownFolderPathOr(std::int32_t csidl, WStringView fallback);

#pragma once
// Command lines with which the installer starts the product's programs,
// component setups and new instances of itself: "--key "value" " per option.
#include <map>
#include <string>
#include <string_view>

#include "platform/wide.h"

// "\"{}\" " around the value with every backslash doubled and every double
// quote escaped as \"; an empty value gives "\"\" ".
WString QuoteArgument(std::string_view value);
WString QuoteArgument(WStringView value);

// "--{key} " followed by QuoteArgument(value) for each option, in key order;
// empty for no options. Keys are written as they are.
WString BuildCommandLine(const std::map<std::string, std::string>& options);
WString BuildCommandLine(const std::map<WString, WString>& options);

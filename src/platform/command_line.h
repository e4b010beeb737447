#pragma once
// Windows command lines and the argument vectors behind them.
//
// A Windows program receives one command-line text and splits it itself; the
// rules below are those of the C runtime and CommandLineToArgvW, so that a
// command line built for Windows reaches a program here as the same
// arguments, and an argument vector read from a process comes back as the
// text a Windows program would have been given. Stateless.
#include <string>
#include <vector>

#include "platform/wide.h"

namespace platform {

// Splits a command line into its arguments. The first argument, the program
// name, ends at the next double quote when it starts with one and at the
// first blank or tab otherwise, with no escapes. Further arguments follow the
// runtime's rules: blanks and tabs separate outside quotes; 2n backslashes
// before a double quote give n backslashes and the quote opens or closes a
// quoted part; 2n+1 give n backslashes and a literal quote; "" inside a quoted
// part is a literal quote; other backslashes are literal.
std::vector<WString> SplitCommandLine(WStringView command_line);

// Splits text that holds arguments only (no program name) by the rules of the
// further arguments above.
std::vector<WString> SplitArguments(WStringView arguments);

// Quotes one argument so that SplitArguments gives it back unchanged:
// untouched when it is not empty and holds no blank, tab, newline or double
// quote; otherwise in double quotes with the backslashes in front of a quote
// or of the closing quote doubled and each quote escaped.
WString QuoteWindowsArgument(WStringView argument);

// Joins a program name and its arguments into one command line: the program
// name in double quotes when it is empty or holds a blank or tab, the others
// through QuoteWindowsArgument, separated by one blank.
WString JoinCommandLine(const std::vector<WString>& argv);

}  // namespace platform

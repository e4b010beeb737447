#pragma once
// The log entry point of code shared with the product's other programs: it
// hands their text to the installer's logger. Callers write the same text to
// the debugger output themselves before calling it.
#include <string>
#include <string_view>

// Logs `format` filled with `text` as one line whose function name is
// "WriteToLogImpl". Never throws; a format that does not take one text is
// logged in the logger's fallback form.
void WriteToLogImpl(std::string_view format, const std::string& text);

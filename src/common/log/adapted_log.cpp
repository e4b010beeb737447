/*
 * Passes shared code's one-text log calls to the installer's Logger. The text is formatted with
 * fmt first, so the logger receives a finished line.
 */
#include "common/log/adapted_log.h"

#include <fmt/format.h>

#include "base/logger.h"

void WriteToLogImpl(std::string_view format, const std::string& text) {
  Logger& logger = Logger::Instance();
  std::string message;
  try {
    // vformat throws when the format is malformed or asks for more arguments than the one text.
    message = fmt::vformat(fmt::string_view(format.data(), format.size()),
                           fmt::make_format_args(text));
  } catch (const std::exception&) {
    // Let the logger report the mismatch with its own fallback form.
    logger.Log(format, std::source_location::current(), Logger::CurrentThreadId(), text);
    return;
  }
  logger.Log("{}", std::source_location::current(), Logger::CurrentThreadId(), message);
}

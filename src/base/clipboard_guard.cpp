/*
 * Keeps the clipboard copy's error text, and releases its clipboard and memory on every way out.
 */
#include "base/clipboard_guard.h"

namespace base::clipboard {

// A null message leaves has_message false, so what() reports "Unknown exception".
ClipboardException::ClipboardException(const char* message_text, std::int32_t error_code)
    : message(message_text ? message_text : ""), has_message(message_text != nullptr), code(error_code) {}

const char* ClipboardException::what() const noexcept {
  return has_message ? message.c_str() : "Unknown exception";
}

ClipboardGuard::~ClipboardGuard() {
  if (opened) platform::CloseClipboard();
  if (block != nullptr) platform::GlobalFree(block);
}

}  // namespace base::clipboard

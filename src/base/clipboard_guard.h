#pragma once
// The error and the scope guard of the clipboard copy.
#include <cstdint>
#include <exception>
#include <string>

#include "platform/clipboard.h"

namespace base::clipboard {

// Thrown by the clipboard copy with a message that names the failed call
// and the system error; caught by the copy itself.
class ClipboardException : public std::exception {
 public:
  ClipboardException(const char* message, std::int32_t code);
  const char* what() const noexcept override;

  std::string message;
  bool has_message = false;
  std::int32_t code = 0;
};

// Closes the clipboard when `opened` is set and frees `block` when it is not
// null, on every way out of the copy.
struct ClipboardGuard {
  bool opened = false;
  platform::HGLOBAL block = nullptr;

  ClipboardGuard() = default;
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;
  ~ClipboardGuard();
};

}  // namespace base::clipboard

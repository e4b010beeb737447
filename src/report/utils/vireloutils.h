#pragma once
// The analytics SDK's text and path helpers: strict UTF-8 checking and
// repair, UTF-8/UTF-16 conversion, GUID text, the executable's name and the
// folders of the SDK's ini files. Paths are Windows paths (UTF-16).
//
// Every function is thread-safe and keeps no state; a Utf8String is used by
// one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wide.h"

namespace report {

// UTF-8 as the JSON writer accepts it: shortest forms only (no C0/C1 lead
// bytes, no E0 80-9F, no F0 80-8F), no encoded surrogates (ED A0-BF), nothing
// above U+10FFFF, no sequence cut short by the end. Empty text is valid.
bool IsValidUtf8(std::string_view text);
// Characters of valid UTF-8 text.
std::uint64_t CountCodePoints(std::string_view text);

// A byte string that only ever holds valid UTF-8, with its character count.
class Utf8String {
 public:
  // Takes `text`; on invalid UTF-8 throws std::invalid_argument with
  // "Invalid UTF-8 string\n" and keeps the earlier text and count.
  Utf8String& Assign(std::string_view text);
  // The bytes before the first zero.
  Utf8String& Assign(const char* zero_terminated);

  const std::string& text() const { return text_; }
  std::uint64_t count() const { return count_; }

 private:
  std::string text_;
  std::uint64_t count_ = 0;
};

// Text that is not valid UTF-8 is taken as text in the ANSI code page and
// converted (up to a zero byte in it); what still is not valid, or comes out
// empty, becomes "Invalid UTF-8 String". Never fails; the whole conversion
// is kept, however long.
std::string EnsureUtf8(std::string_view text);

// Conversions; a negative length means up to the terminating zero. Invalid
// sequences become U+FFFD.
WString Utf8ToUtf16(const char* utf8, std::int64_t length);
std::string Utf16ToUtf8(const WChar* utf16, std::int64_t length);

// A new GUID as 36 upper-case characters (8-4-4-4-12), or "" when the
// system cannot make one.
std::string GenerateGuidText();
// The running executable's file name, or "".
WString CurrentExeFileName();
// The user's roaming application-data folder, created when missing; "" when
// the system does not know it.
WString GetRoamingAppDataDir();

// Every "/" becomes "\", and every run of backslashes one backslash.
void NormalizePathSeparators(WString& path);
// NormalizePathSeparators, then a final "\" unless there is one.
void AddTrailingBackslash(WString& path);
// Creates every missing folder of `path`. False for a path without a drive
// ("a\b", "\a", a network path) and when a folder cannot be created.
[[nodiscard]] bool CreateDirectoryTree(WString path);
// CreateDirectoryTree of the folder part of `file_path`.
[[nodiscard]] bool CreateParentDirectory(WString file_path);

}  // namespace report

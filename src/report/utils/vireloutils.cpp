/*
 * Implements the SDK's text and path helpers: a table-driven strict UTF-8 check that Utf8String,
 * EnsureUtf8 and the counting build on, and folder creation that walks a normalized backslash path
 * one separator at a time. No call keeps state for the next.
 */
#include "report/utils/vireloutils.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/exe_path.h"
#include "base/guid.h"
#include "base/text_convert.h"
#include "platform/known_folders.h"
#include "platform/paths.h"

namespace report {
namespace {

namespace fs = std::filesystem;

constexpr char kInvalidUtf8Message[] = "Invalid UTF-8 string\n";
constexpr char kUnrepairableText[] = "Invalid UTF-8 String";

// What may follow a lead byte: the range of the first continuation byte and
// the number of further bytes 80..BF. Lead bytes not listed are invalid;
// C0 and C1 are left out because they only make overlong forms.
struct LeadRule {
  unsigned char lead_low, lead_high;
  unsigned char second_low, second_high;
  int further;
};
// Each row covers a range of lead bytes; e.g. E2 82 AC falls in E1..EC, 82 is within 80..BF and
// one further byte AC follows, three bytes in all.
constexpr LeadRule kLeadRules[] = {
    {0xC2, 0xDF, 0x80, 0xBF, 0},
    {0xE0, 0xE0, 0xA0, 0xBF, 1},
    {0xE1, 0xEC, 0x80, 0xBF, 1},
    {0xED, 0xED, 0x80, 0x9F, 1},  // A0..BF would encode surrogates
    {0xEE, 0xEF, 0x80, 0xBF, 1},
    {0xF0, 0xF0, 0x90, 0xBF, 2},
    {0xF1, 0xF3, 0x80, 0xBF, 2},
    {0xF4, 0xF4, 0x80, 0x8F, 2},  // nothing above U+10FFFF
};

const LeadRule* FindLeadRule(unsigned char lead) {
  for (const auto& rule : kLeadRules) {
    if (lead >= rule.lead_low && lead <= rule.lead_high) return &rule;
  }
  return nullptr;
}

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

bool IsExistingFolder(const WString& path) {
  const auto host = platform::ToHostPath(path);
  std::error_code ec;
  return host && fs::is_directory(*host, ec);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const LeadRule* rule = FindLeadRule(p[i]);
    if (rule == nullptr) return false;
    // The whole sequence, the lead plus 1 + further bytes, must fit before the end, so a tail cut
    // short is invalid and nothing is read past the end.
    if (n - i < static_cast<std::size_t>(2 + rule->further)) return false;
    if (p[i + 1] < rule->second_low || p[i + 1] > rule->second_high) return false;
    for (int k = 0; k < rule->further; ++k) {
      if (!IsContinuation(p[i + 2 + k])) return false;
    }
    i += 2 + rule->further;
  }
  return true;
}

std::uint64_t CountCodePoints(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Steps by the length the lead byte announces, e.g. C3 A9 counts as one; only valid text gives
    // a true count.
    i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  }
  return count;
}

Utf8String& Utf8String::Assign(std::string_view text) {
  // Checked before anything is assigned, so a throw leaves text_ and count_ as they were.
  if (!IsValidUtf8(text)) throw std::invalid_argument(kInvalidUtf8Message);
  text_.assign(text);
  count_ = CountCodePoints(text_);
  return *this;
}

Utf8String& Utf8String::Assign(const char* zero_terminated) {
  return Assign(std::string_view(zero_terminated, std::strlen(zero_terminated)));
}

std::string EnsureUtf8(std::string_view text) {
  // Empty text is returned as it is, without conversion.
  if (text.empty() || IsValidUtf8(text)) return std::string(text);
  std::string converted = WideToUtf8(AnsiToWide(text));
  // The repaired text is handed on as a C string: it ends at its first zero.
  converted.resize(std::strlen(converted.c_str()));
  // A conversion that yields nothing usable becomes the fixed replacement text.
  if (converted.empty() || !IsValidUtf8(converted)) return kUnrepairableText;
  return converted;
}

WString Utf8ToUtf16(const char* utf8, std::int64_t length) {
  if (utf8 == nullptr) return {};
  // A negative length measures up to the first zero.
  const std::size_t n = length < 0 ? std::strlen(utf8) : static_cast<std::size_t>(length);
  return Utf8ToWide(std::string_view(utf8, n));
}

std::string Utf16ToUtf8(const WChar* utf16, std::int64_t length) {
  if (utf16 == nullptr) return {};
  const std::size_t n =
      length < 0 ? std::char_traits<WChar>::length(utf16) : static_cast<std::size_t>(length);
  return WideToUtf8(WStringView(utf16, n));
}

std::string GenerateGuidText() { return TryNewGuidText().value_or(""); }

WString CurrentExeFileName() { return GetExeFileName(); }

WString GetRoamingAppDataDir() {
  const auto folder = platform::GetFolderPath(platform::CSIDL_APPDATA | platform::CSIDL_FLAG_CREATE);
  if (!folder) return {};
  // The creation result is ignored; the folder path is returned even if creation failed.
  if (!IsExistingFolder(*folder)) (void)CreateDirectoryTree(*folder);
  return *folder;
}

void NormalizePathSeparators(WString& path) {
  WString out;
  out.reserve(path.size());
  for (WChar c : path) {
    if (c == u'/') c = u'\\';
    // A backslash right after another is dropped, e.g. "C:/a//b" becomes "C:\a\b"; a leading "\\"
    // also collapses to one.
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  path = std::move(out);
}

void AddTrailingBackslash(WString& path) {
  NormalizePathSeparators(path);
  if (path.empty() || path.back() != u'\\') path.push_back(u'\\');
}

bool CreateDirectoryTree(WString path) {
  NormalizePathSeparators(path);
  const std::size_t first = path.find(u'\\');
  // The first separator must come after at least two characters: "\a" (0) and "a\b" (1) fail,
  // "C:\a" (2) passes.
  if (first == WString::npos || first <= 1) return false;
  // The trailing backslash lets the loop reach the last folder as well.
  AddTrailingBackslash(path);
  // For "C:\a\b" the prefixes are "C:", "C:\a" and "C:\a\b", each created when missing, parents
  // first.
  for (std::size_t pos = first; pos != WString::npos; pos = path.find(u'\\', pos + 1)) {
    const WString folder = path.substr(0, pos);
    if (folder.size() == 2 && folder[1] == u':') continue;  // the drive itself
    if (IsExistingFolder(folder)) continue;
    const auto host = platform::ToHostPath(folder);
    std::error_code ec;
    // Stops at the first folder that cannot be created; folders made before it remain.
    if (!host || !fs::create_directory(*host, ec) || ec) return false;
  }
  return true;
}

bool CreateParentDirectory(WString file_path) {
  NormalizePathSeparators(file_path);
  const std::size_t last = file_path.rfind(u'\\');
  // A path without a backslash gives an empty folder, which CreateDirectoryTree rejects.
  return CreateDirectoryTree(last == WString::npos ? WString() : file_path.substr(0, last));
}

}  // namespace report

#include "base/text_convert.h"

#include <errno.h>
#include <iconv.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <string>

#include "base/logger.h"
#include "platform/settings.h"

namespace {

constexpr char kAnsiDefaultChar = '?';
constexpr const char* kAnsiCodePageSetting = "PELRIN_ANSI_CODEPAGE";

// The iconv name of the configured ANSI code page, empty for UTF-8.
std::string AnsiEncodingName() {
  std::string name = platform::GetSettingOr(kAnsiCodePageSetting, "UTF-8");
  std::string upper;
  for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper == "UTF-8" || upper == "UTF8" || upper == "65001" || upper == "CP65001") return {};
  if (!upper.empty() && upper.find_first_not_of("0123456789") == std::string::npos) return "CP" + upper;
  return name;
}

// Converts valid UTF-8 to `encoding`; every character the encoding lacks
// becomes the default character. Nothing when the encoding is unknown.
std::optional<std::string> Utf8ToEncoding(const std::string& utf8, const std::string& encoding) {
  iconv_t cd = iconv_open(encoding.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(utf8.size() * 4 + 16);
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      const size_t used = out.size() - dst_left;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
      continue;
    }
    // EILSEQ (no such character) or EINVAL: emit the default character and
    // skip the one UTF-8 sequence.
    if (dst_left == 0) {
      const size_t used = out.size() - dst_left;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
    }
    *dst++ = kAnsiDefaultChar;
    --dst_left;
    size_t skip = 1;
    while (skip < in_left && (static_cast<unsigned char>(in[skip]) & 0xC0) == 0x80) ++skip;
    in += skip;
    in_left -= skip;
  }
  // Flush a shift state (stateful encodings).
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.resize(out.size() - dst_left);
  iconv_close(cd);
  return out;
}

// Converts text in `encoding` to UTF-8; a byte sequence the encoding does
// not define becomes U+FFFD. Nothing when the encoding is unknown.
std::optional<std::string> EncodingToUtf8(std::string_view text, const std::string& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(text.size() * 4 + 16);
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &dst, &dst_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || dst_left < sizeof kReplacementUtf8) {
      const size_t used = out.size() - dst_left;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
      if (errno == E2BIG) continue;
    }
    // EILSEQ or EINVAL (a cut-off sequence): replace one byte and go on.
    for (size_t i = 0; i + 1 < sizeof kReplacementUtf8; ++i) *dst++ = kReplacementUtf8[i];
    dst_left -= sizeof kReplacementUtf8 - 1;
    ++in;
    --in_left;
  }
  out.resize(out.size() - dst_left);
  iconv_close(cd);
  return out;
}

}  // namespace

WString Utf8ToWide(std::string_view utf8) { return platform::FromUtf8(utf8); }

std::string WideToUtf8(WStringView wide) { return platform::ToUtf8(wide); }

std::string WideToAnsi(WStringView wide) {
  std::string utf8 = WideToUtf8(wide);
  const std::string encoding = AnsiEncodingName();
  if (encoding.empty() || utf8.empty()) return utf8;
  if (auto converted = Utf8ToEncoding(utf8, encoding)) return *converted;
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true))
    LogFormat("unknown ANSI code page {}, using UTF-8")(encoding);
  return utf8;
}

WString AnsiToWide(std::string_view ansi) {
  const std::string encoding = AnsiEncodingName();
  if (encoding.empty() || ansi.empty()) return Utf8ToWide(ansi);
  if (auto converted = EncodingToUtf8(ansi, encoding)) return Utf8ToWide(*converted);
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true))
    LogFormat("unknown ANSI code page {}, using UTF-8")(encoding);
  return Utf8ToWide(ansi);
}

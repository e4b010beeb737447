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

constexpr char16_t kReplacement = 0xFFFD;
constexpr char kAnsiDefaultChar = '?';
constexpr const char* kAnsiCodePageSetting = "PELRIN_ANSI_CODEPAGE";

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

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

WString Utf8ToWide(std::string_view utf8) {
  WString out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Lead byte: how many continuation bytes, and the range the first one
    // must lie in (excludes overlong forms, surrogates and > U+10FFFF).
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (size_t k = 0; k < need; ++k, ++j) {
      const unsigned char t = j < n ? s[j] : 0;
      const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
      if (j >= n || t < min || t > max) {
        ok = false;
        break;
      }
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      // The maximal valid prefix counts as one ill-formed subpart.
      out.push_back(kReplacement);
      i = j;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i = j;
  }
  return out;
}

std::string WideToUtf8(WStringView wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  const size_t n = wide.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = wide[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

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

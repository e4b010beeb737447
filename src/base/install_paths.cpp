#include "base/install_paths.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/text_convert.h"
#include "platform/paths.h"

namespace {

constexpr size_t kFirstLineMaxBytes = 30;
constexpr size_t kDevicePrefixLength = 4;

bool IsSep(WChar c) { return c == u'\\' || c == u'/'; }

// Length of the root of a path with '\' separators: a drive ("C:"), or a
// "\\name" prefix, followed by one separator when there is one.
struct Root {
  WString name;
  bool directory = false;
  size_t length = 0;  // characters of the source the root spans
};

Root SplitRoot(WStringView p) {
  Root r;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == u':') {
    r.name = WString(p.substr(0, 2));
    i = 2;
  } else if (p.size() >= 3 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2])) {
    size_t end = 2;
    while (end < p.size() && !IsSep(p[end])) ++end;
    r.name = u"\\\\" + WString(p.substr(2, end - 2));
    i = end;
  }
  if (i < p.size() && IsSep(p[i])) {
    r.directory = true;
    while (i < p.size() && IsSep(p[i])) ++i;
  }
  r.length = i;
  return r;
}

bool StartsWith(WStringView s, WStringView prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

namespace base {

WString JoinPath(WStringView left, WStringView name) {
  WString out(left);
  if (out.empty() || (out.back() != u'\\' && out.back() != u'/')) out += u'\\';
  out += name;
  return out;
}

}  // namespace base

WString NormalizePath(WStringView path) {
  if (path.empty()) return WString();
  const Root root = SplitRoot(path);
  std::vector<WString> parts;
  // Whether the result ends in a separator, as the last component leaves it.
  bool ends_in_separator = false;
  size_t i = root.length;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !IsSep(path[end])) ++end;
    const WString name(path.substr(i, end - i));
    const bool separator_after = end < path.size();
    while (end < path.size() && IsSep(path[end])) ++end;
    i = end;
    if (name == u".") {
      ends_in_separator = true;  // "a\." becomes "a\"
    } else if (name == u"..") {
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
        ends_in_separator = true;  // "a\b\.." becomes "a\"
      } else if (parts.empty() && root.directory) {
        ends_in_separator = true;  // nothing above the root
      } else {
        parts.push_back(name);
        ends_in_separator = false;  // ".." keeps no trailing separator
      }
    } else {
      parts.push_back(name);
      ends_in_separator = separator_after;
    }
  }
  WString out = root.name;
  if (root.directory) out += u'\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += u'\\';
    out += parts[k];
  }
  if (ends_in_separator && !parts.empty() && parts.back() != u"..") out += u'\\';
  if (out.empty()) out = u".";
  if (out.size() > kDevicePrefixLength && (StartsWith(out, u"\\\\?\\") || StartsWith(out, u"\\\\.\\"))) {
    out.erase(0, kDevicePrefixLength);
  }
  return out;
}

WString ReadFirstLine(WStringView path) {
  auto host = platform::ToHostPath(path);
  if (!host) return WString();
  std::ifstream in(*host, std::ios::binary);
  if (!in) return WString();
  std::string line;
  // Text mode as on Windows: CR LF reads as LF.
  while (line.size() < kFirstLineMaxBytes) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) break;
    if (c == '\r' && in.peek() == '\n') c = in.get();
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (in.bad()) return WString();
  return Utf8ToWide(line);
}

WString GetInstallRootFromExeDir(WStringView folder) {
  WString out(folder);
  const size_t root_length = SplitRoot(out).length;
  auto last_component = [&]() -> WString {
    size_t sep = out.find_last_of(u"\\/");
    size_t start = sep == WString::npos ? 0 : sep + 1;
    if (start < root_length) start = root_length;
    return out.substr(start);
  };
  auto drop_last = [&] {
    size_t sep = out.find_last_of(u"\\/");
    size_t cut = sep == WString::npos ? 0 : sep;
    while (cut > root_length && IsSep(out[cut - 1])) --cut;
    if (cut < root_length) cut = root_length;
    out.erase(cut);
  };
  // The version folder: what a formatted scan of four unsigned numbers with
  // dots in between accepts (text after the fourth does not matter).
  std::string narrow;
  for (WChar c : last_component()) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!narrow.empty() && std::sscanf(narrow.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) drop_last();
  if (platform::EqualsNoCase(last_component(), u"Application")) drop_last();
  return out;
}

bool AllFilesExist(WStringView folder, const std::vector<WString>& names) {
  for (const auto& name : names) {
    WString full(folder);
    full += u'\\';
    full += name;
    auto host = platform::ToHostPath(full);
    if (!host) return false;
    std::error_code ec;
    if (!std::filesystem::exists(*host, ec) || ec) return false;
  }
  return true;
}

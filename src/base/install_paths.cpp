/*
 * Path helpers for the install layout. JoinPath and GetInstallRootFromExeDir work on the Windows
 * path text alone. ReadFirstLine and AllFilesExist map the path to a host path with ToHostPath and
 * touch the disk, treating any conversion or read failure as an empty or false answer.
 */
#include "base/install_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/text_convert.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"

namespace {

constexpr size_t kFirstLineMaxBytes = 30;

bool IsSep(WChar c) { return c == u'\\' || c == u'/'; }

}  // namespace

namespace base {

WString JoinPath(WStringView left, WStringView name) {
  WString out(left);
  // Example: "C:\A" joined with "b" and "C:\A\" joined with "b" both give C:\A\b.
  if (out.empty() || (out.back() != u'\\' && out.back() != u'/')) out += u'\\';
  out += name;
  return out;
}

}  // namespace base

WString NormalizePath(WStringView path) { return platform::NormalizeWindowsPath(path); }

WString ReadFirstLine(WStringView path) {
  auto host = platform::ToHostPath(path);
  if (!host) return WString();
  const int fd = platform::OpenExistingNoFollow(*host, O_RDONLY);
  if (fd < 0) return WString();
  // One byte past the longest line, for the LF of a CR LF that ends it.
  char head[kFirstLineMaxBytes + 1];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return WString();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string line;
  // Text mode as on Windows: CR LF reads as LF.
  for (std::size_t i = 0; i < got && line.size() < kFirstLineMaxBytes; ++i) {
    char c = head[i];
    // Only a CR followed by LF within the bytes read is folded; a lone CR stays in the line.
    if (c == '\r' && i + 1 < got && head[i + 1] == '\n') c = head[++i];
    if (c == '\n') break;
    line.push_back(c);
  }
  return Utf8ToWide(line);
}

WString GetInstallRootFromExeDir(WStringView folder) {
  WString out(folder);
  const size_t root_length = platform::WindowsPathRootLength(out);
  auto last_component = [&]() -> WString {
    size_t sep = out.find_last_of(u"\\/");
    size_t start = sep == WString::npos ? 0 : sep + 1;
    // Clamping to the root keeps the drive prefix out of the component. A trailing separator
    // leaves the component empty, so nothing is dropped.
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
  // Non-ASCII units become '?', which can never be parsed as a digit.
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

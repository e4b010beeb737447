#include "platform/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>

#include "platform/env_root.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

bool IsSep(WChar c) { return c == u'\\' || c == u'/'; }

bool IsLetter(WChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

WChar Upper(WChar c) { return (c >= u'a' && c <= u'z') ? static_cast<WChar>(c - 32) : c; }

std::vector<WString> SplitComponents(WStringView rest) {
  std::vector<WString> parts;
  WString cur;
  for (WChar c : rest) {
    if (IsSep(c)) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Windows drops trailing dots and blanks of a path component.
WString TrimComponent(WString c) {
  if (c == u"." || c == u"..") return c;
  while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.pop_back();
  return c;
}

std::vector<WString> Collapse(const std::vector<WString>& parts) {
  std::vector<WString> out;
  for (const auto& raw : parts) {
    WString p = TrimComponent(raw);
    if (p.empty() || p == u".") continue;
    if (p == u"..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Finds the entry of `dir` whose name equals `name` ignoring case.
std::optional<std::string> FindNoCase(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  const WString wname = FromUtf8(name);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().string();
    if (EqualsNoCase(FromUtf8(entry), wname)) return entry;
  }
  return std::nullopt;
}

fs::path ResolveUnder(fs::path base, const std::vector<WString>& parts) {
  bool searching = true;
  for (const auto& w : parts) {
    std::string comp = ToUtf8(w);
    if (searching) {
      std::error_code ec;
      fs::path exact = base / comp;
      if (!fs::exists(fs::symlink_status(exact, ec))) {
        if (auto found = FindNoCase(base, comp)) {
          comp = *found;
        } else {
          searching = false;  // nothing below a missing entry exists either
        }
      }
    }
    base /= comp;
  }
  return base;
}

}  // namespace

namespace {

constexpr size_t kDevicePrefixLength = 4;  // "\\?\" or "\\.\"

// The root of a path: a drive ("C:"), or a "\\name" prefix, followed by
// one separator when there is one.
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

}  // namespace

size_t WindowsPathRootLength(WStringView path) { return SplitRoot(path).length; }

WString NormalizeWindowsPath(WStringView path) {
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
  const WStringView text = out;
  if (out.size() > kDevicePrefixLength && IsSep(text[0]) && IsSep(text[1]) && (text[2] == u'?' || text[2] == u'.') &&
      IsSep(text[3])) {
    out.erase(0, kDevicePrefixLength);
  }
  return out;
}

std::optional<fs::path> DriveHostRoot(WChar letter) {
  if (!IsLetter(letter)) return std::nullopt;
  const char lower = static_cast<char>(Upper(letter) + 32);
  fs::path link = EnvRoot() / "dosdevices" / (std::string(1, lower) + ":");
  std::error_code ec;
  if (fs::exists(link, ec)) return link;
  if (Upper(letter) == u'Z' && !fs::exists(fs::symlink_status(link, ec))) return fs::path("/");
  return std::nullopt;
}

std::vector<WChar> GetDriveLetters() {
  std::vector<WChar> letters;
  std::error_code ec;
  for (auto it = fs::directory_iterator(EnvRoot() / "dosdevices", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() == 2 && n[1] == ':' && n[0] >= 'a' && n[0] <= 'z' && fs::exists(it->path(), ec)) {
      letters.push_back(static_cast<WChar>(n[0] - 32));
    }
  }
  std::sort(letters.begin(), letters.end());
  return letters;
}

std::optional<fs::path> ToHostPath(WStringView windows_path) {
  if (windows_path.empty()) return std::nullopt;
  WStringView p = windows_path;
  const bool prefixed = p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == u'?' || p[2] == u'.') && IsSep(p[3]);
  if (prefixed) p.remove_prefix(4);
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == u':') {
    auto root = DriveHostRoot(p[0]);
    if (!root) return std::nullopt;
    return ResolveUnder(*root, Collapse(SplitComponents(p.substr(2))));
  }
  if (prefixed || (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1]))) return std::nullopt;  // UNC, devices
  if (!p.empty() && IsSep(p[0])) {
    // Root of the current drive: the drive of the current folder, else C:.
    WString cwd = ToWindowsPath(fs::current_path());
    auto root = DriveHostRoot(cwd.empty() ? u'C' : cwd[0]);
    if (!root) return std::nullopt;
    return ResolveUnder(*root, Collapse(SplitComponents(p)));
  }
  std::error_code ec;
  return ResolveUnder(fs::current_path(ec), Collapse(SplitComponents(p)));
}

std::optional<fs::path> ToHostPath(std::string_view windows_path_utf8) {
  return ToHostPath(FromUtf8(windows_path_utf8));
}

namespace {

// The path the kernel reached when it opened `path`; nothing when it did not.
std::optional<fs::path> KernelResolved(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link, target.data(), target.size());
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) >= target.size() || target[0] != '/') return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return fs::path(target);
}

}  // namespace

fs::path ResolveHostPath(const fs::path& host_path, std::error_code& ec) {
  ec.clear();
  const fs::path abs = fs::absolute(host_path, ec);
  if (ec) return {};
  // ".." after a link means the link's parent; leave those to the library.
  for (const auto& part : abs) {
    if (part == "..") return fs::weakly_canonical(abs, ec);
  }
  // The longest existing head, resolved by the kernel, then the rest.
  std::vector<fs::path> tail;
  fs::path head = abs;
  for (;;) {
    if (auto resolved = KernelResolved(head)) {
      fs::path out = *resolved;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out.lexically_normal();
    }
    const int why = errno;
    if (why != ENOENT && why != ENOTDIR) break;
    if (!head.has_relative_path()) break;
    const fs::path name = head.filename();
    if (!name.empty() && name != ".") tail.push_back(name);
    head = head.parent_path();
  }
  // No /proc, or a head the kernel would not open: the library's walk.
  return fs::weakly_canonical(abs, ec);
}

WString ToWindowsPath(const fs::path& host_path) {
  std::error_code ec;
  fs::path abs = fs::absolute(host_path, ec).lexically_normal();
  // A path through a drive's own link names a place on that drive as it
  // stands: resolving it would follow every link below the drive as well,
  // and a folder on the way swapped for a link would lead to another drive.
  const std::vector<WChar> letters = GetDriveLetters();
  std::optional<std::pair<WChar, fs::path>> best;
  for (WChar letter : letters) {
    auto root = DriveHostRoot(letter);
    if (!root) continue;
    const fs::path link = root->lexically_normal();
    auto rel = abs.lexically_relative(link);
    if (rel.empty() || *rel.begin() == "..") continue;
    if (!best || link.native().size() > best->second.native().size()) best.emplace(letter, link);
  }
  // Else compare against each drive's real location, longest match first.
  std::optional<fs::path> real_abs;
  for (WChar letter : best ? std::vector<WChar>{} : letters) {
    auto root = DriveHostRoot(letter);
    if (!root) continue;
    fs::path target = ResolveHostPath(*root, ec);
    if (ec) continue;
    if (!real_abs) real_abs = ResolveHostPath(abs, ec);
    for (const fs::path& candidate : {abs, *real_abs}) {
      auto rel = candidate.lexically_relative(target);
      if (rel.empty() || *rel.begin() == "..") continue;
      if (!best || target.native().size() > best->second.native().size()) best.emplace(letter, target);
    }
  }
  WChar letter = u'Z';
  fs::path rel = abs.relative_path();
  if (best) {
    letter = best->first;
    rel = abs.lexically_relative(best->second);
    if (rel.empty() || *rel.begin() == "..") {
      if (!real_abs) real_abs = ResolveHostPath(abs, ec);
      rel = real_abs->lexically_relative(best->second);
    }
  }
  WString out;
  out.push_back(letter);
  out += u":\\";
  bool first = true;
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (!first) out.push_back(u'\\');
    out += FromUtf8(s);
    first = false;
  }
  return out;
}

}  // namespace platform

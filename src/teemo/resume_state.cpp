#include "teemo/resume_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/no_follow_file.h"

namespace teemo {
namespace fs = std::filesystem;
namespace {

constexpr const char* kMetaMagic = "teemo";
constexpr const char* kIndexMagic = "efdindex";
constexpr int kFormatVersion = 1;
constexpr int kIndexFormatVersion = 2;
// Far more than a hundred segments' lines; a larger file is none of ours.
constexpr uint64_t kMaxStateFileBytes = 64 * 1024;

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }
std::string FromDash(const std::string& s) { return s == "-" ? std::string() : s; }

// Write-to-temporary, fsync, rename: the file at `path` is either the old or
// the new content whatever happens in between.
bool ReplaceFile(const fs::path& path, const std::string& content, bool sync = true) {
  const fs::path tmp = path.string() + ".tmp";
  // Made new: a link planted at the temporary name is replaced, not written
  // through (the rename then replaces a link at `path` in the same way).
  const int fd = platform::CreateFreshFile(tmp, O_WRONLY, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  const bool synced = !sync || ::fdatasync(fd) == 0;
  ::close(fd);
  if (!synced || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Text values are single lines; anything that would break the format is
// dropped rather than stored.
std::string OneLine(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos ? s : std::string();
}

}  // namespace

fs::path MetaFilePath(const fs::path& target) { return target.string() + ".teemo"; }
fs::path IndexFilePath(const fs::path& target) { return target.string() + ".efdindex"; }

std::optional<ResumeState> LoadResumeState(const fs::path& target) {
  const std::optional<std::string> meta_text = platform::ReadFileNoFollow(MetaFilePath(target), kMaxStateFileBytes);
  const std::optional<std::string> index_text = platform::ReadFileNoFollow(IndexFilePath(target), kMaxStateFileBytes);
  if (!meta_text || !index_text) return std::nullopt;
  std::istringstream meta(*meta_text);
  std::istringstream index(*index_text);
  ResumeState state;
  std::string magic, key;
  int version = 0;
  if (!(meta >> magic >> version) || magic != kMetaMagic || version != kFormatVersion) return std::nullopt;
  int ranges = 0;
  std::string etag, last_modified;
  if (!(meta >> key >> state.validators.size) || key != "size") return std::nullopt;
  if (!(meta >> key >> ranges) || key != "ranges") return std::nullopt;
  meta >> std::ws;
  if (!std::getline(meta, etag) || etag.rfind("etag ", 0) != 0) return std::nullopt;
  if (!std::getline(meta, last_modified) || last_modified.rfind("last_modified ", 0) != 0) return std::nullopt;
  state.validators.ranges = ranges != 0;
  state.validators.etag = FromDash(etag.substr(5));
  state.validators.last_modified = FromDash(last_modified.substr(14));

  int64_t index_size = -1;
  std::string boot;
  if (!(index >> magic >> version) || magic != kIndexMagic || version != kIndexFormatVersion) return std::nullopt;
  if (!(index >> key >> index_size) || key != "size" || index_size != state.validators.size) return std::nullopt;
  if (!(index >> key >> boot) || key != "boot") return std::nullopt;
  const bool same_boot = boot != "-" && boot == CurrentBootId();
  int64_t expected_begin = 0;
  Segment s;
  while (index >> s.begin >> s.end >> s.done >> s.synced) {
    if (s.begin != expected_begin || s.end <= s.begin || s.synced < 0 || s.synced > s.done || s.done > s.length()) {
      return std::nullopt;
    }
    if (!same_boot) s.done = s.synced;
    state.segments.push_back(s);
    expected_begin = s.end;
  }
  if (!index.eof() || expected_begin != state.validators.size || state.segments.empty()) return std::nullopt;
  return state;
}

bool SaveValidators(const fs::path& target, const RemoteValidators& v, bool sync) {
  std::ostringstream out;
  out << kMetaMagic << ' ' << kFormatVersion << "\nsize " << v.size << "\nranges " << (v.ranges ? 1 : 0)
      << "\netag " << OrDash(OneLine(v.etag)) << "\nlast_modified " << OrDash(OneLine(v.last_modified)) << '\n';
  return ReplaceFile(MetaFilePath(target), out.str(), sync);
}

std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!(in >> id) || id.empty()) return "-";
  return id;
}

bool SaveSegments(const fs::path& target, int64_t size, const std::vector<Segment>& segments, bool synced_advanced) {
  std::vector<Segment> sorted = segments;
  std::sort(sorted.begin(), sorted.end(), [](const Segment& a, const Segment& b) { return a.begin < b.begin; });
  std::ostringstream out;
  out << kIndexMagic << ' ' << kIndexFormatVersion << "\nsize " << size << "\nboot " << CurrentBootId() << '\n';
  for (const Segment& s : sorted) out << s.begin << ' ' << s.end << ' ' << s.done << ' ' << s.synced << '\n';
  return ReplaceFile(IndexFilePath(target), out.str(), synced_advanced);
}

void RemoveResumeState(const fs::path& target) {
  std::error_code ec;
  fs::remove(MetaFilePath(target), ec);
  fs::remove(IndexFilePath(target), ec);
  fs::remove(MetaFilePath(target).string() + ".tmp", ec);
  fs::remove(IndexFilePath(target).string() + ".tmp", ec);
}

}  // namespace teemo

/*
 * Reads and writes keys of ini files named by Windows paths, mapped with ToHostPath. A read opens
 * the file without a lock and scans its lines. A write takes the file's exclusive lock
 * (OpenLockedForWriting), rebuilds every line with the key set, and replaces the file through a
 * temporary beside it. The locked descriptor stays open, inside LockedFile, until the replacement
 * is done, so no other writer can begin from the old content. SplitLines, SectionOf and EntryOf
 * parse both paths alike.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env_root.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/no_follow_file.h"

namespace platform {
namespace {

constexpr std::string_view kBlanks = " \t\r";
// Beside the file: the new content before it replaces the file. Only the
// holder of the file's lock writes it.
constexpr char kTempSuffix[] = ".new";

std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Closes the descriptor, releasing its lock, when it goes away.
class LockedFile {
 public:
  // A negative `fd` from a failed open is held too; the destructor then closes nothing.
  explicit LockedFile(int fd) : fd_(fd) {}
  ~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens `host`, creating it when missing, and takes its writer's lock by
// `deadline`. A writer that got the lock of a file that another writer
// replaced meanwhile takes the new file's lock instead, so the locked file
// is the one the path names. Nothing (no descriptor) when that failed.
std::optional<int> OpenLockedForWriting(const std::filesystem::path& host,
                                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Checked before the open, so that only a file this call creates is handed to the invoking
    // user.
    const bool existed = ::access(host.c_str(), F_OK) == 0;
    const int fd = OpenRegularNoFollow(host, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return std::nullopt;
    if (!existed) GiveToInvokingUser(host);
    if (!LockFileBy(fd, deadline)) {
      ::close(fd);
      return std::nullopt;
    }
    struct stat held {};
    struct stat named {};
    // A writer that replaced the file while this one waited leaves the lock on an inode the path
    // no longer names; comparing device and inode catches this, and the loop locks the new file.
    if (::fstat(fd, &held) == 0 && ::stat(host.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
    // Each retry is bounded by the same deadline as the lock wait.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

bool ReadAll(int fd, std::string* out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // "a\nb\n" gives "a" and "b" with no empty last line, whereas "a\n\nb" keeps the empty middle
    // line. Any '\r' stays on its line.
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The section name of a "[name]" line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Text after ']' is ignored: "[ Main ] x" gives "Main". "[]" gives an empty name.
  return Trim(line.substr(1, close - 1));
}

// Key and value of a "key=value" line.
std::optional<std::pair<std::string_view, std::string_view>> EntryOf(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // The first '=' splits, so "a = b=c" gives key "a" and value "b=c". Trim also drops a trailing
  // '\r'.
  return std::make_pair(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
}

WString Cut(WString value, std::size_t max_chars) {
  if (max_chars == 0) return {};
  // The buffer keeps one place for the terminating zero: max_chars 5 turns "abcdef" into "abcd",
  // and 0 gives an empty text.
  if (value.size() > max_chars - 1) value.resize(max_chars - 1);
  return value;
}

}  // namespace

WString GetPrivateProfileString(WStringView section, WStringView key, WStringView fallback, WStringView file,
                                std::size_t max_chars) {
  const auto host = ToHostPath(file);
  if (!host) return Cut(WString(fallback), max_chars);
  LockedFile f(OpenExistingNoFollow(*host, O_RDONLY));
  if (f.fd() < 0) return Cut(WString(fallback), max_chars);
  std::string text;
  if (!ReadAll(f.fd(), &text)) return Cut(WString(fallback), max_chars);
  const std::string wanted_section = ToUtf8(section);
  const std::string wanted_key = ToUtf8(key);
  bool in_section = false;
  // Key lines before any section header are never matched. A section that appears twice is
  // searched in both places, and the first matching key wins.
  for (std::string_view line : SplitLines(text)) {
    if (auto name = SectionOf(line)) {
      in_section = EqualsNoCase(*name, wanted_section);
      continue;
    }
    if (!in_section) continue;
    if (auto entry = EntryOf(line); entry && EqualsNoCase(entry->first, wanted_key)) {
      return Cut(FromUtf8(entry->second), max_chars);
    }
  }
  return Cut(WString(fallback), max_chars);
}

bool WritePrivateProfileString(WStringView section, WStringView key, WStringView value, WStringView file,
                               std::chrono::milliseconds lock_wait) {
  const auto host = ToHostPath(file);
  if (!host) return false;
  const std::optional<int> locked = OpenLockedForWriting(*host, std::chrono::steady_clock::now() + lock_wait);
  if (!locked) return false;
  LockedFile f(*locked);
  std::string text;
  if (!ReadAll(f.fd(), &text)) return false;

  const std::string wanted_section = ToUtf8(section);
  const std::string wanted_key = ToUtf8(key);
  const std::string new_line = wanted_key + "=" + ToUtf8(value);
  std::vector<std::string> out;
  bool in_section = false;
  bool section_seen = false;
  bool done = false;
  for (std::string_view line : SplitLines(text)) {
    // The '\r' is dropped here because every line is written back with "\r\n" below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto name = SectionOf(line)) {
      // Leaving the wanted section without having met the key: it goes at
      // the section's end.
      if (in_section && !done) {
        // The missing key is inserted just before the next section header, keeping it inside its
        // own section.
        out.push_back(new_line);
        done = true;
      }
      in_section = EqualsNoCase(*name, wanted_section);
      section_seen = section_seen || in_section;
    } else if (in_section && !done) {
      if (auto entry = EntryOf(line); entry && EqualsNoCase(entry->first, wanted_key)) {
        // The new line carries the key as the caller spelt it, so "Key=old" set through "key"
        // becomes "key=new". Later duplicates of the key in the section are kept unchanged.
        out.push_back(new_line);
        done = true;
        continue;
      }
    }
    out.emplace_back(line);
  }
  if (!done) {
    // A new file or a missing section ends with the header and the key: an empty file gets
    // "[S]\r\nk=v\r\n".
    if (!section_seen) out.push_back("[" + wanted_section + "]");
    out.push_back(new_line);
  }
  std::string content;
  for (const std::string& line : out) content += line + "\r\n";
  // Identical content leaves the file untouched, so its inode, times and owner stay as they were.
  if (content == text) return true;
  struct stat held {};
  if (::fstat(f.fd(), &held) != 0) return false;
  const std::filesystem::path temp = host->string() + kTempSuffix;
  // The replaced file keeps the permission bits of the file that was locked.
  if (ReplaceHostFile(*host, temp, content, held.st_mode & 07777) != ERROR_SUCCESS) return false;
  GiveToInvokingUser(*host);
  return true;
}

}  // namespace platform

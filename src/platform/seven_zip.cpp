#include "platform/seven_zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/link_walk.h"
#include "platform/no_follow_file.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlockBytes = 1u << 20;
// Permissions without ownership, ACLs, extended attributes or set-id bits:
// the installer may run as root and the archive comes from a download.
// libarchive refuses links on the way (each folder of an entry's path is
// checked without following it, the file itself is created O_EXCL) and ".."
// steps. Its refusal of absolute paths cannot be asked for: entries are
// handed to the writer by absolute path below the real target folder (a
// process-wide chdir would not be thread-safe); the archive's own names are
// refused by the entry checks here before they are anchored there.
constexpr int kWriteFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kKeptModeBits = 0777;
// Links followed at most while resolving one link target, as the kernel's
// own limit.
constexpr int kMaxLinkHops = 40;
// A component's files are at most this many times the size of its archive;
// beyond, the archive is a bomb. Below the floor an archive is never one,
// since a few zero-filled files may expand that far harmlessly.
constexpr std::uint64_t kMaxExpansionRatio = 1000;
constexpr std::uint64_t kExpansionFloorBytes = 64ull << 20;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadCloser>;
using WriteArchive = std::unique_ptr<archive, WriteCloser>;

// The descriptor an archive is read from or written to, opened as a regular
// file only (a FIFO planted in its place must not hold the reader or the
// writer); closed after the archive that uses it, which leaves it open.
class ArchiveFile {
 public:
  ArchiveFile(const fs::path& path, int flags) : fd_(OpenRegularNoFollow(path, flags, 0644)), errno_(errno) {}
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  int OpenRead(archive* reader, std::size_t block_bytes) const {
    if (fd_ < 0) return Refuse(reader);
    return archive_read_open_fd(reader, fd_, block_bytes);
  }
  int OpenWrite(archive* writer) const {
    if (fd_ < 0) return Refuse(writer);
    return archive_write_open_fd(writer, fd_);
  }

 private:
  int Refuse(archive* a) const {
    archive_set_error(a, errno_, "cannot open the archive file: %s", std::strerror(errno_));
    return ARCHIVE_FATAL;
  }
  int fd_;
  int errno_;
};

ExtractResult FromArchive(archive* a) {
  ExtractResult result;
  result.error_code = archive_errno(a) != 0 ? archive_errno(a) : EIO;
  const char* text = archive_error_string(a);
  result.message = text != nullptr ? text : "archive error";
  return result;
}

ExtractResult Refused(const std::string& what, const std::string& name) {
  return {kRefusedEntry, what + ": " + name};
}

// A relative path without "..", "." only steps and empty names; the entry
// path as the archive stores it (forward or back slashes).
bool IsConfinedRelative(const fs::path& p) {
  if (p.empty() || p.has_root_path()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// The entry's path with Windows separators turned into ours.
fs::path EntryPath(const char* name) {
  std::string text = name != nullptr ? name : "";
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return fs::path(text).lexically_normal();
}

// Whether the link at `link` (relative to the target folder `root`, its
// folders real ones) with the text `target` leads to a place inside the
// folder when followed through the links that exist now; a name that does not
// exist (yet) is taken as it reads.
bool LinkStaysInside(const fs::path& root, const fs::path& link, const std::string& target) {
  std::vector<std::string> at;
  for (const auto& part : link.parent_path()) at.push_back(part.string());
  std::deque<std::string> todo;
  const auto push_front_parts = [&todo](const std::string& text) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(text)) parts.push_back(part.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  if (fs::path(target).has_root_path()) return false;
  push_front_parts(target);
  int hops = 0;
  while (!todo.empty()) {
    const std::string part = todo.front();
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    fs::path here = root;
    for (const auto& p : at) here /= p;
    here /= part;
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(here, ec))) {
      at.push_back(part);
      continue;
    }
    if (++hops > kMaxLinkHops) return false;
    const fs::path text = fs::read_symlink(here, ec);
    if (ec || text.has_root_path()) return false;
    push_front_parts(text.string());
  }
  return true;
}

// Refuses an archive whose files would not fit into the free space below
// `root` or that expands far beyond any component, before anything is
// written: a full disk would otherwise take everything else down with the
// install. Reads the headers only.
ExtractResult CheckExpandedSize(const fs::path& archive_path, const fs::path& root) {
  const ArchiveFile file(archive_path, O_RDONLY);
  ReadArchive reader(archive_read_new());
  if (!reader) return {ENOMEM, "out of memory"};
  archive_read_support_format_7zip(reader.get());
  if (file.OpenRead(reader.get(), kReadBlockBytes) != ARCHIVE_OK) {
    return FromArchive(reader.get());
  }
  std::uint64_t expanded = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return FromArchive(reader.get());
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) <= 0) continue;
    const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
    expanded = size > std::numeric_limits<std::uint64_t>::max() - expanded ? std::numeric_limits<std::uint64_t>::max()
                                                                           : expanded + size;
  }
  std::error_code ec;
  const std::uintmax_t packed = fs::file_size(archive_path, ec);
  if (!ec && expanded > kExpansionFloorBytes && expanded / kMaxExpansionRatio > packed) {
    return {kRefusedEntry, "archive of " + std::to_string(packed) + " bytes expands to " + std::to_string(expanded) +
                               " bytes, beyond any component"};
  }
  struct statvfs fs_info {};
  if (statvfs(root.c_str(), &fs_info) != 0) return {errno, "cannot read the free space of " + root.string()};
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
  if (expanded > free_bytes) {
    return {ENOSPC, "archive expands to " + std::to_string(expanded) + " bytes, " + root.string() + " has " +
                        std::to_string(free_bytes) + " bytes free"};
  }
  return {};
}

// 7z stores names in UTF-16; libarchive turns them into the text of the
// calling thread's locale, which must therefore be UTF-8 while it reads.
// Set for this thread only, since the process locale belongs to others.
class ThreadUtf8Locale {
 public:
  ThreadUtf8Locale() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (locale_ != static_cast<locale_t>(nullptr)) previous_ = uselocale(locale_);
  }
  ~ThreadUtf8Locale() {
    if (locale_ == static_cast<locale_t>(nullptr)) return;
    uselocale(previous_);
    freelocale(locale_);
  }
  ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
  ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// Writes the entries of the archive below `root` (real, absolute); the links
// it made go to `links` (where, relative to root, and their text).
ExtractResult ExtractEntries(const fs::path& archive_path, const fs::path& root,
                             std::vector<std::pair<fs::path, std::string>>* links) {
  if (ExtractResult room = CheckExpandedSize(archive_path, root); !room.ok()) return room;

  const ArchiveFile file(archive_path, O_RDONLY);
  ReadArchive reader(archive_read_new());
  WriteArchive writer(archive_write_disk_new());
  if (!reader || !writer) return {ENOMEM, "out of memory"};
  archive_read_support_format_7zip(reader.get());
  archive_write_disk_set_options(writer.get(), kWriteFlags);
  archive_write_disk_set_standard_lookup(writer.get());
  if (file.OpenRead(reader.get(), kReadBlockBytes) != ARCHIVE_OK) {
    return FromArchive(reader.get());
  }

  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return FromArchive(reader.get());

    const char* raw_name = archive_entry_pathname_utf8(entry);
    if (raw_name == nullptr) raw_name = archive_entry_pathname(entry);
    const std::string shown = raw_name != nullptr ? raw_name : "";
    const fs::path relative = EntryPath(raw_name);
    if (!IsConfinedRelative(relative) || !IsConfinedRelative(fs::path(shown))) {
      return Refused("entry outside the target folder", shown);
    }
    // A folder on the way that is a link would lead the write outside.
    if (LinkBelow(root, relative.parent_path())) return Refused("entry through a link", shown);

    const mode_t type = archive_entry_filetype(entry);
    // Only files, folders and links are a component's; a FIFO or device
    // node would hang or open whatever reads it.
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return Refused("special file", shown);
    const char* link = type == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
    if (type == AE_IFLNK && (link == nullptr || !LinkStaysInside(root, relative, link))) {
      return Refused("link leading outside the target folder", shown);
    }
    // 7z has no hard links; an entry claiming one is not ours to follow.
    if (archive_entry_hardlink(entry) != nullptr) return Refused("hard link", shown);

    mode_t perm = archive_entry_perm(entry) & kKeptModeBits;
    if (perm == 0) perm = type == AE_IFDIR ? kDirMode : kFileMode;
    archive_entry_set_perm(entry, perm);
    archive_entry_set_pathname(entry, (root / relative).c_str());

    // A warning of the writer is a file not written as it should be (a full
    // disk is one): it fails the archive like an error.
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return FromArchive(writer.get());
    std::uint64_t written = 0;
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return FromArchive(reader.get());
        const la_ssize_t put = archive_write_data_block(writer.get(), block, size, offset);
        if (put != ARCHIVE_OK) return FromArchive(writer.get());
        written += size;
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return FromArchive(writer.get());
    if (type == AE_IFREG) {
      const auto expected = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
      struct stat st {};
      const bool stat_ok = ::lstat((root / relative).c_str(), &st) == 0;
      if (written != expected || !stat_ok || static_cast<std::uint64_t>(st.st_size) != expected) {
        return {EIO, "short write: " + shown + " has " + std::to_string(stat_ok ? st.st_size : 0) + " of " +
                         std::to_string(expected) + " bytes"};
      }
    }
    if (type == AE_IFLNK) links->emplace_back(relative, link);
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return FromArchive(writer.get());
  return {};
}

}  // namespace

ExtractResult ExtractSevenZip(const fs::path& archive_path, const fs::path& target_dir) {
  const ThreadUtf8Locale utf8_names;
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return {ec.value(), "cannot create " + target_dir.string() + ": " + ec.message()};
  // Entries are written by absolute path below the real folder, so that no
  // link in the folder's own path trips the link check of libarchive.
  const fs::path root = fs::canonical(target_dir, ec);
  if (ec) return {ec.value(), "cannot resolve " + target_dir.string() + ": " + ec.message()};

  std::vector<std::pair<fs::path, std::string>> links;
  ExtractResult result = ExtractEntries(archive_path, root, &links);
  // A later link can change where an earlier one leads (a folder on its way
  // that became a link): only the folder as left tells, succeeded or not.
  for (const auto& [where, text] : links) {
    if (LinkStaysInside(root, where, text)) continue;
    fs::remove(root / where, ec);
    if (result.ok()) result = Refused("link leading outside the target folder", where.string());
  }
  return result;
}

bool SevenZipReaderReady(std::string* message) {
  ReadArchive reader(archive_read_new());
  if (!reader || archive_read_support_format_7zip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_filter_all(reader.get()) != ARCHIVE_OK) {
    if (message != nullptr) {
      *message = reader && archive_error_string(reader.get()) != nullptr ? archive_error_string(reader.get())
                                                                         : "7z reader unavailable";
    }
    return false;
  }
  return true;
}

ExtractResult CreateSevenZip(const fs::path& archive_path, const std::vector<fs::path>& files) {
  const ThreadUtf8Locale utf8_names;
  ExtractResult result;
  {
    const ArchiveFile target(archive_path, O_WRONLY | O_CREAT | O_TRUNC);
    WriteArchive writer(archive_write_new());
    if (!writer) return {ENOMEM, "7z writer unavailable"};
    if (archive_write_set_format_7zip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(writer.get(), "7zip", "compression", "lzma2") != ARCHIVE_OK ||
        target.OpenWrite(writer.get()) != ARCHIVE_OK) {
      result = FromArchive(writer.get());
    }
    std::vector<char> block(kReadBlockBytes);
    for (const auto& file : files) {
      if (!result.ok()) break;
      struct stat st {};
      if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        result = {errno != 0 ? errno : EINVAL, "not a regular file: " + file.string()};
        break;
      }
      const int in_fd = OpenExistingNoFollow(file, O_RDONLY);
      std::unique_ptr<FILE, int (*)(FILE*)> in(in_fd < 0 ? nullptr : ::fdopen(in_fd, "rb"), &std::fclose);
      if (!in && in_fd >= 0) ::close(in_fd);
      if (!in) {
        result = {errno, "cannot open " + file.string()};
        break;
      }
      std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), &archive_entry_free);
      archive_entry_set_pathname(entry.get(), file.filename().c_str());
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), kFileMode);
      archive_entry_set_size(entry.get(), st.st_size);
      archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
      if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
        result = FromArchive(writer.get());
        break;
      }
      size_t n = 0;
      while ((n = std::fread(block.data(), 1, block.size(), in.get())) > 0) {
        if (archive_write_data(writer.get(), block.data(), n) < 0) {
          result = FromArchive(writer.get());
          break;
        }
      }
      if (result.ok() && std::ferror(in.get())) result = {EIO, "cannot read " + file.string()};
    }
    if (result.ok() && archive_write_close(writer.get()) != ARCHIVE_OK) result = FromArchive(writer.get());
  }
  if (!result.ok()) {
    std::error_code ec;
    fs::remove(archive_path, ec);
  }
  return result;
}

std::optional<std::string> ReadZipEntryFromMemory(const void* data, std::size_t size, std::string_view entry_name,
                                                  std::string* message, std::size_t max_bytes) {
  std::string ignored;
  std::string& why = message != nullptr ? *message : ignored;
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  if (!reader) {
    why = "out of memory";
    return std::nullopt;
  }
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), data, size) != ARCHIVE_OK) {
    why = archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "not a zip archive";
    return std::nullopt;
  }
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK ||
         r == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    if (name == nullptr || entry_name != name || archive_entry_filetype(entry) != AE_IFREG) continue;
    if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes) {
      why = "entry too large";
      return std::nullopt;
    }
    std::string bytes;
    char buffer[16384];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
      if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
        why = "entry too large";
        return std::nullopt;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0) {
      why = archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "read failed";
      return std::nullopt;
    }
    return bytes;
  }
  why = r == ARCHIVE_EOF ? kZipEntryNotFound
                         : (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "read failed");
  return std::nullopt;
}

}  // namespace platform

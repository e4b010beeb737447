#include "platform/seven_zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>
#include <sys/stat.h>

#include <cstdio>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlockBytes = 1u << 20;
// Permissions without ownership, ACLs, extended attributes or set-id bits:
// the installer may run as root and the archive comes from a download.
// libarchive's refusal of links on the way is on; its ".." and absolute-path
// refusals are done by the entry checks here, since entries are handed to
// the writer by absolute path (a process-wide chdir would not be
// thread-safe).
constexpr int kWriteFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kKeptModeBits = 0777;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadCloser>;
using WriteArchive = std::unique_ptr<archive, WriteCloser>;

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

// True when `inside` (lexically normal, relative to the target) stays in it.
bool StaysInside(const fs::path& inside) {
  if (inside.empty()) return true;
  auto first = *inside.begin();
  return first != ".." && !inside.has_root_path();
}

// True when a folder on the way from `root` to `relative` is a link on disk:
// writing through it would leave the folder it seems to be in.
bool PassesThroughLink(const fs::path& root, const fs::path& relative) {
  fs::path current = root;
  fs::path parent = relative.parent_path();
  for (const auto& part : parent) {
    current /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(current, ec))) return true;
  }
  return false;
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

}  // namespace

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

ExtractResult ExtractSevenZip(const fs::path& archive_path, const fs::path& target_dir) {
  const ThreadUtf8Locale utf8_names;
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return {ec.value(), "cannot create " + target_dir.string() + ": " + ec.message()};
  // Entries are written by absolute path below the real folder, so that no
  // link in the folder's own path trips the link check of libarchive.
  const fs::path root = fs::canonical(target_dir, ec);
  if (ec) return {ec.value(), "cannot resolve " + target_dir.string() + ": " + ec.message()};

  ReadArchive reader(archive_read_new());
  WriteArchive writer(archive_write_disk_new());
  if (!reader || !writer) return {ENOMEM, "out of memory"};
  archive_read_support_format_7zip(reader.get());
  archive_write_disk_set_options(writer.get(), kWriteFlags);
  archive_write_disk_set_standard_lookup(writer.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), kReadBlockBytes) != ARCHIVE_OK) {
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
    if (PassesThroughLink(root, relative)) return Refused("entry through a link", shown);

    if (const char* link = archive_entry_symlink(entry); link != nullptr) {
      const fs::path target = fs::path(link);
      if (target.has_root_path() || !StaysInside((relative.parent_path() / target).lexically_normal())) {
        return Refused("link leading outside the target folder", shown);
      }
    }
    // 7z has no hard links; an entry claiming one is not ours to follow.
    if (archive_entry_hardlink(entry) != nullptr) return Refused("hard link", shown);

    const mode_t type = archive_entry_filetype(entry);
    mode_t perm = archive_entry_perm(entry) & kKeptModeBits;
    if (perm == 0) perm = type == AE_IFDIR ? kDirMode : kFileMode;
    archive_entry_set_perm(entry, perm);
    archive_entry_set_pathname(entry, (root / relative).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return FromArchive(writer.get());
    if (archive_entry_size(entry) > 0 || archive_entry_size_is_set(entry) == 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return FromArchive(reader.get());
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return FromArchive(writer.get());
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return FromArchive(writer.get());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return FromArchive(writer.get());
  return {};
}

ExtractResult CreateSevenZip(const fs::path& archive_path, const std::vector<fs::path>& files) {
  const ThreadUtf8Locale utf8_names;
  ExtractResult result;
  {
    WriteArchive writer(archive_write_new());
    if (!writer) return {ENOMEM, "7z writer unavailable"};
    if (archive_write_set_format_7zip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(writer.get(), "7zip", "compression", "lzma2") != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), archive_path.c_str()) != ARCHIVE_OK) {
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
      std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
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

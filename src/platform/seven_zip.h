#pragma once
// The 7z extractor and packer the installer uses in place of the 7-Zip
// library: reads a .7z archive (LZMA/LZMA2, solid, BCJ/BCJ2 filters) with
// libarchive and writes its entries below one target folder; packs a list of
// files into a new .7z archive (LZMA2) with libarchive's 7z writer.
//
// Confinement: every entry must land inside the target folder. An entry
// with an absolute path or a ".." step, a symbolic link whose target leaves
// the folder (followed through the links the folder holds), a hard link (7z
// has none), a FIFO or device node, and any entry reached through a link
// are refused; the archive then fails with the refusal as its error.
// libarchive's secure extraction flags are set as a second guard.
//
// Room: an archive whose files add up to more than the target's free space,
// or that expands far beyond any component (a bomb), is refused before
// anything is written. A file that is not written whole (a write warning,
// a size that differs from the entry's) fails the archive.
//
// Stateless; any thread; distinct calls may run at once on distinct
// folders. After success every entry is written in full; after failure the
// folder may hold the entries written so far (callers rebuild it from
// scratch), no link in it leads outside, and nothing outside it was touched.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace platform {

struct ExtractResult {
  int error_code = 0;     // 0 on success; an errno value (ENOSPC: no room) or kRefusedEntry
  std::string message;    // libarchive's text or the refusal, UTF-8
  [[nodiscard]] bool ok() const { return error_code == 0; }
};

// The error code of an entry refused by the confinement rules, or of a bomb
// (EPERM).
inline constexpr int kRefusedEntry = 1;

// Extracts `archive` (host path) into `target_dir` (host path), creating the
// folder and missing parents. Files get mode 0644, folders 0755 (7z archives
// made on Windows carry no Unix modes; modes an archive does carry are kept,
// without set-id bits).
[[nodiscard]] ExtractResult ExtractSevenZip(const std::filesystem::path& archive,
                                            const std::filesystem::path& target_dir);

// Packs the regular files `files` (host paths) into a new 7z archive at
// `archive` (host path), each stored at the archive's root under its own
// file name, compressed with LZMA2. An existing file at `archive` is
// replaced. After failure no archive is left at the path. A listed path that
// is not a regular file (a link is not followed) fails the whole archive.
[[nodiscard]] ExtractResult CreateSevenZip(const std::filesystem::path& archive,
                                           const std::vector<std::filesystem::path>& files);

// True when the archive back end can read the 7z format; `message` gets the
// reason when not.
[[nodiscard]] bool SevenZipReaderReady(std::string* message = nullptr);

// The bytes of the regular-file entry named exactly `entry_name` (as the
// archive stores it, "img/app_logo.png") of a zip archive held in memory,
// such as the skin zip of the resources. Nothing when the archive cannot be
// read or has no such entry; `message` (may be null) then gets the reason.
// Entries larger than `max_bytes` are not read. A missing entry's message is
// kZipEntryNotFound.
inline constexpr char kZipEntryNotFound[] = "no such entry";
inline constexpr std::size_t kMaxMemoryEntryBytes = 64u << 20;
[[nodiscard]] std::optional<std::string> ReadZipEntryFromMemory(const void* data, std::size_t size,
                                                                std::string_view entry_name,
                                                                std::string* message = nullptr,
                                                                std::size_t max_bytes = kMaxMemoryEntryBytes);

}  // namespace platform

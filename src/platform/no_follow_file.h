#pragma once
// Files opened where other programs may have planted something in their
// place (a shared download folder, the environment's folders, which every
// program of the user can write): the last component of a path is never
// followed, a file that must be new is made new, and nothing but a regular
// file is ever read or written. A FIFO, socket or device planted under a
// file's name is refused at once: the open itself never waits (opening a
// FIFO would wait for its other end), and what it opened is checked before
// any read or write. Only the last component is guarded; the folders above
// it are the caller's to trust, except for OpenExistingNoLinkOnTheWay,
// which guards every folder below the drive's.
//
// Stateless (but for remembering a kernel without openat2); any thread.
// Failures come back as -1 / false / nothing with errno set.
#include <sys/types.h>

#include <ext/stdio_filebuf.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wide.h"

namespace platform {

// Replaces whatever lies at `path` by a new empty file opened with `access`
// (O_WRONLY or O_RDWR), close-on-exec, with `mode`: a file or link there is
// removed first (a link itself, never what it points to), then the file is
// created exclusively without following links. When something at `path`
// cannot be removed (another user's file in a sticky folder), the create
// fails with EEXIST instead of writing through it. The descriptor, or -1.
int CreateFreshFile(const std::filesystem::path& path, int access, mode_t mode);

// Opens the regular file at `path` with `flags` (O_CREAT makes a missing
// one with `mode`; O_TRUNC and O_APPEND as open(2) has them), close-on-exec,
// refusing a link (ELOOP) and anything that is not a regular file (EINVAL;
// ENXIO for a FIFO without a reader opened for writing) without waiting on
// it. The descriptor returned blocks as usual. The descriptor, or -1.
int OpenRegularNoFollow(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// OpenRegularNoFollow of a file that must exist (O_CREAT is ignored).
int OpenExistingNoFollow(const std::filesystem::path& path, int flags);

// OpenExistingNoFollow of the file at `windows_path`, where no part below
// its drive's folder may be a link either: a folder on the way or the file
// itself that is a link fails with ELOOP. Unlike a walk that looks for links
// before the open (link_walk.h), this holds at the moment of the open: a
// folder swapped for a link at any time is either seen or not passed
// through. The drive's own link (dosdevices/x:) and the folders above it are
// the environment's and are followed, as ReachedThroughLink has it. The
// kernel resolves the path refusing every link (openat2 with
// RESOLVE_NO_SYMLINKS); where it lacks that call, each folder is opened from
// the one before it without following a link. A path on no drive fails with
// ENOENT; one naming the drive's folder itself with EINVAL.
int OpenExistingNoLinkOnTheWay(WStringView windows_path, int flags);

// Makes OpenExistingNoLinkOnTheWay walk the folders itself, as on a kernel
// without openat2 (true), or use openat2 again where there is one (false).
void WalkFoldersForNoLinkOpenForTesting(bool walk);

// The whole regular file at `path`, read without following a link; nothing
// when it cannot be read or holds more than `max_bytes` (errno EFBIG; a file
// whose size already says so is refused before any read).
std::optional<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes every byte to `fd`, going on after short writes and signals.
bool WriteAllToFd(int fd, std::string_view bytes);

// Makes the regular file at `path` (with `mode` when new) hold exactly
// `bytes`, through OpenRegularNoFollow. False when it could not be opened
// or written (it may then hold part of the bytes).
bool WriteFileNoFollow(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// A stream over a regular file opened through OpenRegularNoFollow, for code
// that reads or writes a file as std::ifstream / std::ofstream would: `mode`
// as theirs (in: read an existing file; out: create or truncate; out | app:
// create or append; in | out: read and write an existing file), new files
// get `create_mode`. When the file could not be opened the stream is failed
// from the start (errno says why) and is_open() is false. Owns the
// descriptor; one thread at a time.
class RegularFileStream : public std::iostream {
 public:
  RegularFileStream(const std::filesystem::path& path, std::ios::openmode mode, mode_t create_mode = 0644);
  RegularFileStream(const RegularFileStream&) = delete;
  RegularFileStream& operator=(const RegularFileStream&) = delete;
  [[nodiscard]] bool is_open() const { return buffer_ != nullptr; }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

}  // namespace platform

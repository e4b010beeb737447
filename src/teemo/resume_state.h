#pragma once
// The kit's resume state, kept in two small text files beside the target:
//
//   "<target>.teemo"     what the download is of, written once per fresh start:
//                          teemo 1
//                          size <bytes>
//                          ranges <0|1>
//                          etag <value or ->
//                          last_modified <value or ->
//   "<target>.efdindex"  how far each segment got, rewritten at checkpoints:
//                          efdindex 2
//                          size <bytes>
//                          boot <kernel boot id>
//                          <begin> <end> <written> <synced>   one line per segment
//
// "written" counts bytes handed to the kernel (pwrite), "synced" bytes that
// were on disk (fdatasync) before the index was saved. After a crash of the
// process alone the page cache still holds every written byte, so a reader
// in the same boot trusts "written"; after a reboot (a power cut) only
// "synced". Either way no byte is marked done that may be missing.
//
// The files are replaced by write-to-temporary and rename, so a reader sees
// either the old or the new file, never a torn one; the index is synced
// itself whenever its "synced" counts advance, and the description before
// any index claims synced bytes.
//
// Free functions, no shared state: callable from any thread, one writer per
// target at a time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace teemo {

// What tells one version of a remote file from another.
struct RemoteValidators {
  int64_t size = -1;
  bool ranges = false;
  std::string etag;           // empty when the server sent none
  std::string last_modified;  // empty when the server sent none

  bool operator==(const RemoteValidators&) const = default;
};

struct Segment {
  int64_t begin = 0;  // first byte
  int64_t end = 0;    // one past the last byte
  int64_t done = 0;   // bytes from begin that are written (in this boot) or synced
  int64_t synced = 0;  // bytes from begin known to be on disk

  int64_t length() const { return end - begin; }
  bool complete() const { return done >= length(); }
};

struct ResumeState {
  RemoteValidators validators;
  std::vector<Segment> segments;
};

std::filesystem::path MetaFilePath(const std::filesystem::path& target);
std::filesystem::path IndexFilePath(const std::filesystem::path& target);

// The saved state of `target`, with `done` as this boot may trust it;
// nothing when either file is missing, unreadable, malformed, or the
// segments do not tile [0, size) exactly.
std::optional<ResumeState> LoadResumeState(const std::filesystem::path& target);

// This boot's identity ("-" when the kernel tells none).
std::string CurrentBootId();

// False when a file could not be written (the old one then stays).
// `sync`: the file is on disk before it replaces the old one; without, the
// caller makes it durable later (SaveValidators is then followed by a sync
// of MetaFilePath before any index claims synced bytes).
[[nodiscard]] bool SaveValidators(const std::filesystem::path& target, const RemoteValidators& v,
                                  bool sync = true);
// `synced_advanced`: the synced counts grew, so the index is synced too.
[[nodiscard]] bool SaveSegments(const std::filesystem::path& target, int64_t size,
                                const std::vector<Segment>& segments, bool synced_advanced = true);

// Removes both files; missing files are fine.
void RemoveResumeState(const std::filesystem::path& target);

}  // namespace teemo

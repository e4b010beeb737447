#pragma once
// The SDK's two counter files and the cache in front of them.
//
//   log counter:   %APPDATA%\Velmora\VireloConfig\<app key>.ini,
//                  [<executable's file name>] logid=<signed 64-bit decimal>
//   sequence time: %APPDATA%\Velmora\RyConfig\<app key>.ini,
//                  [seq_time] timestamp=<text>
//
// IniCache answers repeated reads from memory (each value is read from disk
// once per process) and writes its whole content back after every counter
// update. Several executables with the same key share the counter file,
// each in its own section.
//
// Threading: every member may be called from any thread; one lock guards
// the whole cache, file writes included. A counter read and its store are
// one step under that lock, so no two events of a process share a value.
// Failures: missing files, sections and keys read as the default; failed
// writes go unnoticed (the cache keeps counting in memory).
#include <map>
#include <mutex>

#include "platform/wide.h"

namespace report {

// The files' paths, fixed by the first call of each in the process (from
// the stored configuration's application key; empty when that key is
// empty). The first call also creates the folders.
const WString& VireloConfigIniPath();
const WString& RyConfigIniPath();

class IniCache {
 public:
  // The one cache; thread-safe creation.
  static IniCache& Instance();

  // The cached value, or (read once from the file, then cached) the file's
  // value, or `fallback`. At most kMaxValueChars characters.
  WString Read(const WString& file, const WString& section, const WString& key, const WString& fallback);
  // Writes every cached value back to its file, in map order.
  void Flush();
  // The counter of `key` in `section` of `file` plus one, stored in the
  // cache, then the cache flushed; the new value as decimal text.
  WString Increment(const WString& file, const WString& section, const WString& key);

  static constexpr std::size_t kMaxValueChars = 258;

 private:
  IniCache() = default;
  WString ReadLocked(const WString& file, const WString& section, const WString& key, const WString& fallback);
  void FlushLocked();

  std::mutex mutex_;
  std::map<WString, std::map<WString, std::map<WString, WString>>> values_;
};

// The executable's next "A100" value ("1" for its first event under a key,
// growing across runs).
WString NextLogId();
// The sequence time, "0" unless the file holds another value.
WString ReadSeqTime();

}  // namespace report

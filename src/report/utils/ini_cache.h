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
// Failures: missing files, sections and keys read as the default. A write
// waits for another process's lock of the file a bounded time
// (platform::kProfileLockWaitMs) and otherwise fails; the cache keeps
// counting in memory and writes the values with a later flush. While a file
// is behind that way, a counter update tries its write without waiting, so a
// lock that is never let go costs the reports one wait, not one per event.
#include <map>
#include <mutex>
#include <set>

#include "platform/wide.h"

namespace report {

// The files' paths, fixed by the first call of each in the process (from
// the stored configuration's application key; empty when that key is
// empty), until a test makes the cache forget them. The first call also
// creates the folders.
const WString& VireloConfigIniPath();
const WString& RyConfigIniPath();

class IniCache {
 public:
  // The one cache; thread-safe creation.
  static IniCache& Instance();

  // The cached value, or (read once from the file, then cached) the file's
  // value, or `fallback`. At most kMaxValueChars characters.
  WString Read(const WString& file, const WString& section, const WString& key, const WString& fallback);
  // Writes every cached value back to its file, in map order, waiting for
  // the files' locks a bounded time. Also writes what earlier updates left
  // behind.
  void Flush();
  // The counter of `key` in `section` of `file` plus one, stored in the
  // cache, then the cache flushed (without waiting for a file that is
  // behind); the new value as decimal text.
  WString Increment(const WString& file, const WString& section, const WString& key);

  static constexpr std::size_t kMaxValueChars = 258;

  // Tests: forgets every cached value and the files' paths, so that the
  // next call reads the files and fixes the paths again (from the
  // configuration stored then), as in a new process. Call while no other
  // thread uses the cache.
  static void ForgetForTesting();

 private:
  IniCache() = default;
  WString ReadLocked(const WString& file, const WString& section, const WString& key, const WString& fallback);
  // `wait_for_behind`: whether files that are behind wait for their lock.
  void FlushLocked(bool wait_for_behind);

  std::mutex mutex_;
  std::map<WString, std::map<WString, std::map<WString, WString>>> values_;
  std::set<WString> behind_;  // files whose last write failed
};

// The executable's next "A100" value ("1" for its first event under a key,
// growing across runs).
WString NextLogId();
// The sequence time, "0" unless the file holds another value.
WString ReadSeqTime();

}  // namespace report

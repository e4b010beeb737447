/*
 * Keeps an in-memory cache of INI values by file, section and key, and writes it through the
 * platform profile functions. Reads fill the cache on first use and are then served from it.
 * Increment changes a counter in the cache and flushes every cached value of every file. A file
 * whose last write failed is recorded in behind_, and a flush that does not wait for such files
 * writes to them without waiting for the file lock. The two file paths are built once from the app
 * key and kept for the life of the process.
 */
#include "report/utils/ini_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "report/utils/vireloutils.h"
#include "report/virelo_config.h"

namespace report {
namespace {

constexpr char16_t kLogIdKey[] = u"logid";
constexpr char16_t kSeqTimeSection[] = u"seq_time";
constexpr char16_t kSeqTimeKey[] = u"timestamp";
constexpr char16_t kZero[] = u"0";

WString IniPath(const char16_t* subfolder) {
  const std::string& key = StoredVireloConfig().app_key;
  // With no app key, the path is empty.
  if (key.empty()) return {};
  WString path = GetRoamingAppDataDir();
  AddTrailingBackslash(path);
  path += subfolder;
  path += Utf8ToUtf16(key.data(), static_cast<std::int64_t>(key.size()));
  path += u".ini";
  (void)CreateParentDirectory(path);  // a failure shows as failed writes later
  return path;
}

// Leading blanks and a sign allowed, digits up to the first other
// character, no digits: 0.
std::int64_t ParseCounter(const WString& text) {
  // strtoll stops at the first non-digit, so "12x" gives 12 and "abc" gives 0.
  const std::string utf8 = Utf16ToUtf8(text.data(), static_cast<std::int64_t>(text.size()));
  return std::strtoll(utf8.c_str(), nullptr, 10);
}

// The paths, as the cache, are never destroyed: reports still read them
// while the process exits.
struct IniPaths {
  std::mutex mutex;
  const WString* virelo_config = nullptr;
  const WString* ry_config = nullptr;
  std::vector<const WString*> forgotten;  // by ForgetForTesting, still referred to
};
IniPaths& Paths() {
  static auto* paths = new IniPaths();
  return *paths;
}

const WString& FixedPath(const WString* IniPaths::*which, const char16_t* subfolder) {
  IniPaths& paths = Paths();
  std::lock_guard lock(paths.mutex);
  // The pointer-to-member selects which of the two paths is meant. The path is built under the
  // lock on the first call, and later calls return that same string.
  if (paths.*which == nullptr) paths.*which = new WString(IniPath(subfolder));
  return *(paths.*which);
}

}  // namespace

const WString& VireloConfigIniPath() { return FixedPath(&IniPaths::virelo_config, u"Velmora\\VireloConfig\\"); }

const WString& RyConfigIniPath() { return FixedPath(&IniPaths::ry_config, u"Velmora\\RyConfig\\"); }

IniCache& IniCache::Instance() {
  static IniCache* const cache = new IniCache();  // used until the very end of the process
  return *cache;
}

void IniCache::ForgetForTesting() {
  {
    IniCache& cache = Instance();
    std::lock_guard lock(cache.mutex_);
    cache.values_.clear();
    cache.behind_.clear();
  }
  IniPaths& paths = Paths();
  std::lock_guard lock(paths.mutex);
  for (const WString** path : {&paths.virelo_config, &paths.ry_config}) {
    // Kept in forgotten rather than deleted, because a reference returned earlier may still be
    // read.
    if (*path != nullptr) paths.forgotten.push_back(*path);
    *path = nullptr;
  }
}

WString IniCache::Read(const WString& file, const WString& section, const WString& key, const WString& fallback) {
  std::lock_guard lock(mutex_);
  return ReadLocked(file, section, key, fallback);
}

WString IniCache::ReadLocked(const WString& file, const WString& section, const WString& key,
                             const WString& fallback) {
  auto& keys = values_[file][section];
  if (auto it = keys.find(key); it != keys.end()) return it->second;
  // A missing key caches the fallback, so later reads of it no longer touch the file.
  WString value = platform::GetPrivateProfileString(section, key, fallback, file, kMaxValueChars + 1);
  keys[key] = value;
  return value;
}

void IniCache::Flush() {
  std::lock_guard lock(mutex_);
  FlushLocked(/*wait_for_behind=*/true);
}

void IniCache::FlushLocked(bool wait_for_behind) {
  // One bounded wait for the whole flush, however many values it writes.
  const auto deadline = std::chrono::steady_clock::now() + platform::kProfileLockWaitMs;
  for (const auto& [file, sections] : values_) {
    bool written = true;
    for (const auto& [section, keys] : sections) {
      for (const auto& [key, value] : keys) {
        // After one failed write in a file, the rest of that file's writes get no lock wait. They
        // are still attempted, because the write is evaluated before `written`.
        const bool wait = written && (wait_for_behind || behind_.count(file) == 0);
        const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                   deadline - std::chrono::steady_clock::now());
        // The time left is clamped at zero and truncated to whole milliseconds; a late write gets
        // a zero wait.
        const auto lock_wait = wait ? std::chrono::duration_cast<std::chrono::milliseconds>(left)
                                    : std::chrono::milliseconds::zero();
        written = platform::WritePrivateProfileString(section, key, value, file, lock_wait) && written;
      }
    }
    if (written) {
      behind_.erase(file);
    } else {
      behind_.insert(file);
    }
  }
}

WString IniCache::Increment(const WString& file, const WString& section, const WString& key) {
  std::lock_guard lock(mutex_);
  const std::int64_t current = ParseCounter(ReadLocked(file, section, key, kZero));
  // Wraps like the two's-complement counter it stands for, never overflows.
  const auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + 1);
  const std::string text = std::to_string(next);
  WString value = Utf8ToUtf16(text.data(), static_cast<std::int64_t>(text.size()));
  values_[file][section][key] = value;
  // Files left behind are not waited for. The new value is returned even if the write failed, and
  // the cache holds it for the next flush.
  FlushLocked(/*wait_for_behind=*/false);
  return value;
}

// The section is the current executable's file name, so each executable keeps its own counter.
WString NextLogId() { return IniCache::Instance().Increment(VireloConfigIniPath(), CurrentExeFileName(), kLogIdKey); }

WString ReadSeqTime() { return IniCache::Instance().Read(RyConfigIniPath(), kSeqTimeSection, kSeqTimeKey, kZero); }

}  // namespace report

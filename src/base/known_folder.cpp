/*
 * Looks up known-folder paths through the platform layer and keeps them in a process-wide map that
 * is never destroyed. Readers share a reader-writer lock. The system is asked with no lock held,
 * and only a non-empty answer takes the exclusive lock to be stored.
 */
#include "base/known_folder.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/known_folders.h"

namespace {

struct FolderCache {
  std::shared_mutex lock;
  std::map<std::int32_t, WString> paths;
};

FolderCache& Cache() {
  static FolderCache& cache = *new FolderCache;  // alive until exit
  return cache;
}

}  // namespace

std::optional<WString> QueryKnownFolderPath(std::int32_t csidl) { return platform::GetFolderPath(csidl); }

WString GetKnownFolderPath(std::int32_t csidl) {
  FolderCache& cache = Cache();
  WString result;
  {
    std::shared_lock shared(cache.lock);
    auto it = cache.paths.find(csidl);
    if (it != cache.paths.end()) result = it->second;
  }
  // Only non-empty paths are ever stored, so empty here means a miss.
  if (!result.empty()) return result;
  result = QueryKnownFolderPath(csidl).value_or(WString());
  if (!result.empty()) {
    std::unique_lock exclusive(cache.lock);
    cache.paths.emplace(csidl, result);  // a racing first entry stays
  }
  return result;
}

WString GetKnownFolderPathOr(std::int32_t csidl, WStringView fallback) {
  WString path = GetKnownFolderPath(csidl);
  return path.empty() ? WString(fallback) : path;
}

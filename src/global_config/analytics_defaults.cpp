/*
 * Defines the process-wide objects that the header declares. They are created before the entry
 * point runs. The identity library's state is allocated with new and never deleted, and the worker
 * count is fixed when static initialisation runs.
 */
#include "global_config/analytics_defaults.h"

#include <algorithm>
#include <thread>

std::map<std::string, std::string> CommonParams;
std::map<std::string, std::function<std::string()>> CommonParamGetters;
std::mutex IniCacheCreationLock;
UploadWorkerPoolState UploadWorkerPool;
ReportLogFileState ReportLogFile;
std::string CachedDeviceIdentity;
ZorpaDllState* const ZorpaDll = new ZorpaDllState;

std::uint32_t UploadWorkerCountFor(unsigned logical_processors) {
  constexpr unsigned kMinWorkers = 2;
  constexpr unsigned kMaxWorkers = 4;
  // Clamping: 0 processors (unknown) gives 2, 3 gives 3, 8 gives 4.
  return std::clamp(logical_processors, kMinWorkers, kMaxWorkers);
}

const std::uint32_t UploadWorkerCount = UploadWorkerCountFor(std::thread::hardware_concurrency());

#include "global_config/analytics_defaults.h"

#include <algorithm>

std::map<std::string, std::string> CommonParams;
std::map<std::string, std::function<std::string()>> CommonParamGetters;
std::mutex IniCacheCreationLock;
UploadWorkerPoolState UploadWorkerPool;
ReportLogFileState ReportLogFile;
std::string CachedDeviceIdentity;
ZorpaDllState* const ZorpaDll = new ZorpaDllState;

const char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::uint32_t UploadWorkerCountFor(unsigned logical_processors) {
  constexpr unsigned kMinWorkers = 2;
  constexpr unsigned kMaxWorkers = 4;
  return std::clamp(logical_processors, kMinWorkers, kMaxWorkers);
}

const std::uint32_t UploadWorkerCount = UploadWorkerCountFor(std::thread::hardware_concurrency());

#pragma once
// Objects of the analytics SDK and the event reporting layer that exist
// before the entry point runs: their empty containers and locks and the
// upload worker count. The SDK's key material and its cipher lock are the
// SDK's own (report/analytics_keys.h).
//
// The containers change only under their own locks, as their users
// describe; the constants never change.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "base/base64.h"
#include "base/task_runner.h"

// The common parameters every analytics event carries
// (VireloClient::common_params) and the functions that compute the
// volatile ones (VireloClient::common_param_getters).
extern std::map<std::string, std::string> CommonParams;
extern std::map<std::string, std::function<std::string()>> CommonParamGetters;

// Guards the one-time creation of the SDK's settings-file write cache.
extern std::mutex IniCacheCreationLock;

// State of the transport's upload worker pool.
struct UploadWorkerPoolState {
  // The runner of the workers while the pool runs (one thread per worker);
  // none before it starts.
  std::unique_ptr<base::TaskRunner> workers;
  std::atomic<bool> stop{false};
  std::mutex queue_mutex;
  std::condition_variable queue_condition;
  std::queue<std::function<void()>> tasks;
  std::mutex start_stop_mutex;
  bool running = false;
};
extern UploadWorkerPoolState UploadWorkerPool;

// Number of upload workers for `logical_processors` (0: unknown): the count
// clamped to 2..4.
std::uint32_t UploadWorkerCountFor(unsigned logical_processors);
// UploadWorkerCountFor of this machine, taken at start-up.
extern const std::uint32_t UploadWorkerCount;

// The reporting layer's trace file, opened once for appending and written
// under its mutex.
struct ReportLogFileState {
  std::ofstream stream;
  std::mutex mutex;
};
extern ReportLogFileState ReportLogFile;

// The identity library's device id as the reporting layer's adapter caches
// it; empty until it is known.
extern std::string CachedDeviceIdentity;

// State of the device-identity library the reporting layer loads: made on
// the heap at start-up and never destroyed, so it outlives every user.
struct ZorpaDllState {
  static constexpr std::size_t kIdentityBytes = 70;
  bool initialised = false;
  std::mutex mutex;
  std::mutex second_mutex;
  void* module = nullptr;  // the loaded library; none yet
  std::unique_ptr<std::uint8_t[]> identity = std::make_unique<std::uint8_t[]>(kIdentityBytes);  // zeroed
  std::string text;
};
extern ZorpaDllState* const ZorpaDll;

// Base64 alphabet of RFC 4648, in its standard order (the codec's own).
inline constexpr const char (&kBase64Alphabet)[65] = base::kBase64Alphabet;

#pragma once
// The analytics SDK's configuration: the record a caller starts the SDK
// with, the SDK's stored copy of it, the process identities, and the
// switches of the SDK's log.
//
// The stored copy is written before the SDK's threads start (by the SDK's
// initialisation) and only read afterwards; the log switches are atomics
// that any thread may read while another sets them.
#include <atomic>
#include <cstdint>
#include <string>

namespace Virelo {

// Stored with each request; the request store reloads higher values first.
enum RequestPriority : std::int32_t {
  kPriorityNormal = 0,
};

// Levels of the SDK log, printed "Info", "Info", "Warn", "Error".
enum LogLevel : std::int32_t {
  kLogVerbose = 0,
  kLogInfo = 1,
  kLogWarn = 2,
  kLogError = 3,
};

}  // namespace Virelo

struct VireloConfig {
  std::string app_key;       // UTF-8; the debug key replaces it in debug mode
  std::int32_t upload_mode = 0;  // 1: TCP uploader; otherwise HTTP
  std::string reserved1;
  std::string reserved2;
  std::string reserved3;
  bool debug = false;
  std::string db_dir;  // UTF-8; folder of the request database
  bool use_storage = false;
  std::int32_t uninit_wait_ms = 0;
};

namespace report {

// Stores a copy of `config` as the SDK's configuration; in debug mode its
// application key becomes the debug key (AnalyticsDebugAppKey), otherwise
// the SDK log is switched off. Call before the SDK's threads start.
void StoreVireloConfig(const VireloConfig& config);
// The stored configuration; empty until StoreVireloConfig. It and the two
// values below are never destroyed: the SDK's threads read them until the
// process ends.
const VireloConfig& StoredVireloConfig();
// Tests: the stored configuration and the log's switches as a process
// starts with them. Call while no SDK thread runs.
void ResetVireloConfigForTesting();

// The process identities that events carry. One GUID text per process (36
// characters, "" when the system cannot make a GUID), and the executable's
// file name in UTF-8 ("" when it cannot be had); each fixed on the first
// call, any thread.
const std::string& ProcessSessionId();
const std::string& ProcessName();

// The SDK log's switches: off, and the lowest level written.
extern std::atomic<bool> g_virelo_log_off;
extern std::atomic<std::int32_t> g_virelo_min_log_level;

}  // namespace report

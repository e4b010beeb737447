#pragma once
// The public face of the analytics SDK. There is no instance: every member
// is static and all state is process-wide. The installer executable exports
// these members by name (it is linked with ENABLE_EXPORTS), so modules of the
// product loaded into it can link to them.
//
// Calling order: InitSDK, then set_common_params and
// set_common_param_getters, then any number of Report calls, UninitSDK
// last. VireloDeviceId, VireloSessionId and GetProcessName may be called at
// any time, also before InitSDK.
//
// Threads: Report may run on several threads at once. set_common_params and
// set_common_param_getters must not run while another thread reports (the
// maps are read without a lock); the installer calls them once, right after
// InitSDK. The identities are thread-safe one-time values. The maps are
// never destroyed, so a thread may still report while the process exits.
// Failures: Report never throws and never tells its caller about a failure
// (a dropped event leaves one SDK-log record).
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "report/virelo_config.h"

class VireloClient {
 public:
  using ParamMap = std::map<std::string, std::string>;
  using ParamGetter = std::function<std::string()>;
  using ParamGetterMap = std::map<std::string, ParamGetter>;

  // Stores a copy of `config` (in debug mode with the debug key as its
  // application key; otherwise the SDK log goes silent until SetLogLevel),
  // fixes the two counter-file paths from that key and starts the
  // transport. A second call replaces the stored configuration only.
  static void InitSDK(const VireloConfig& config);
  // Stops the transport, waiting at most the configuration's uninit_wait_ms.
  // The configuration and the parameter maps remain.
  static void UninitSDK();

  // Merges `params` (values made valid UTF-8) into the common parameters;
  // keys not in `params` stay. Afterwards "A3" is present: the device id
  // unless a caller gave one.
  static void set_common_params(const ParamMap& params);
  static const ParamMap& common_params();
  // Replaces the whole getter map with a copy of `getters`.
  static void set_common_param_getters(const ParamGetterMap& getters);
  static const ParamGetterMap& common_param_getters();

  // The stored configuration; in debug mode its application key is the
  // debug key. Empty before InitSDK.
  static const VireloConfig& config();

  // Builds the event's full parameter map and queues it for delivery. An
  // event that cannot be encoded, or whose getter throws, is dropped with a
  // record in the SDK log.
  static void Report(const std::string& event_code, const ParamMap& params, Virelo::RequestPriority priority);

  // The device id: 32 lower-case hexadecimal digits, computed on the first
  // call and then the same for the life of the process (and across runs).
  // Concurrent first callers wait for one result; never fails.
  static const std::string& VireloDeviceId();
  // A freshly computed device id in force mode; VireloDeviceId is not
  // changed by it.
  static std::string VireloDeviceIdForce();
  // One GUID text per process (36 characters, "" when the system cannot
  // make a GUID), fixed on the first call. Thread-safe.
  static const std::string& VireloSessionId();
  // The executable's file name in UTF-8, "" when it cannot be had; fixed on
  // the first call. Thread-safe.
  static const std::string& GetProcessName();

  // Switches the SDK log on and sets the lowest level it writes.
  static void SetLogLevel(Virelo::LogLevel level);

  // Tests only: the SDK as a new process has it. Stops the transport that
  // InitSDK started (waiting at most the configuration's uninit_wait_ms)
  // and puts an idle one in place, then forgets the stored configuration,
  // the common parameters and getters, the event sequence, the counter
  // cache, the SDK log (and its test folder), the session keys and the
  // device id; the next InitSDK, report or identity starts afresh in the
  // environment of then. Call while no other thread reports. False when the
  // transport or the log did not end (they then stay as they were).
  [[nodiscard]] static bool ResetForTesting();

 protected:
  // The event's full parameter map in four layers, each replacing the keys
  // it sets: the caller's parameters, the common parameters, the SDK's own
  // keys, the getters' results. Advances the event sequence and the "A100"
  // counter. A getter that throws is left out (logged).
  static ParamMap PrepareParams(const std::string& event_code, const ParamMap& params, std::int64_t event_time_ms);
};

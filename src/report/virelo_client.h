#pragma once
// The analytics SDK's client: its stored configuration and the process's
// identities (device id, session id, process name). The rest of the client
// (start, stop, reporting) is still to come.
#include <string>

#include "report/virelo_config.h"

class VireloClient {
 public:
  // The device id: 32 lower-case hexadecimal digits, made once from 16 random
  // bytes and kept in the environment root, so every run on this machine
  // sends the same id. The reference stays valid for the life of the
  // process. Thread-safe (concurrent first calls wait for one result); never
  // fails: when the stored id cannot be kept, this run's id is still
  // returned.
  static const std::string& VireloDeviceId();

  // The stored configuration (report::StoreVireloConfig); in debug mode its
  // application key is the debug key. Any thread, after the SDK started.
  static const VireloConfig& config();
  // One GUID text per process (36 characters, "" when the system cannot
  // make a GUID), fixed on the first call. Thread-safe.
  static const std::string& VireloSessionId();
  // The executable's file name in UTF-8, "" when it cannot be had; fixed on
  // the first call. Thread-safe.
  static const std::string& GetProcessName();
};

#pragma once
// The analytics SDK's client, reduced for now to the device id that backend
// requests carry. The full SDK replaces this.
#include <string>

class VireloClient {
 public:
  // The device id: 32 lower-case hexadecimal digits, made once from 16 random
  // bytes and kept in the environment root, so every run on this machine
  // sends the same id. The reference stays valid for the life of the
  // process. Thread-safe (concurrent first calls wait for one result); never
  // fails: when the stored id cannot be kept, this run's id is still
  // returned.
  static const std::string& VireloDeviceId();
};

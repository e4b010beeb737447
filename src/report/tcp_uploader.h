#pragma once
// The uploaders that carry a request's bytes to the collector.
//
// TcpUploader::Upload sends the bytes over one plain TCP connection, closes
// its sending half and reads the reply until the collector closes the
// connection. Its waits depend on whether the transport that runs the
// request runs or stops (the caller says which):
//
//   | transport | connect wait | receive/send time-out |
//   |-----------|--------------|-----------------------|
//   | running   | 3000 ms      | 3000 ms               |
//   | stopping  | 1000 ms      | 1000 ms               |
//
// so a dead collector costs an attempt at most the connect wait plus one
// time-out per stalled read or write. A cancelled `cut` token ends the
// attempt sooner: an attempt whose token is cancelled before it connects
// opens no connection, and a cancel while it connects, sends or waits for
// the reply ends it at once, as not delivered.
//
// Threads: any thread; each call uses its own socket and shares nothing.
// Failures are logged to the SDK log and return false; nothing is printed.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/cancellation.h"

class VireloUploader {
 public:
  virtual ~VireloUploader() = default;
  // True when all bytes were sent and the collector closed the connection
  // in order; the received bytes are appended to `reply`. With
  // `transport_running` false the transport stops and the waits are short.
  // False, sending nothing more, once `cut` is cancelled.
  [[nodiscard]] virtual bool Upload(const std::string& host, int port, const std::string& bytes,
                                    std::string& reply, bool transport_running,
                                    const base::CancellationToken& cut) = 0;
};

class TcpUploader : public VireloUploader {
 public:
  static constexpr int kConnectWaitMs = 3000;
  static constexpr int kReceiveTimeoutMs = 3000;
  static constexpr int kStoppingConnectWaitMs = 1000;
  static constexpr int kStoppingReceiveTimeoutMs = 1000;
  static constexpr int kSocketBufferBytes = 65536;
  static constexpr int kReceiveChunkBytes = 512;

  [[nodiscard]] bool Upload(const std::string& host, int port, const std::string& bytes, std::string& reply,
                            bool transport_running, const base::CancellationToken& cut) override;

  // Tests: the connect wait and the receive/send time-out while the
  // transport runs (a test that cuts an attempt makes them longer than any
  // of its own limits); the constants above restore them.
  static void SetRunningWaitsForTesting(std::chrono::milliseconds connect_wait, std::chrono::milliseconds timeout);
};

// Sends nothing: every attempt fails.
class HttpUploader : public VireloUploader {
 public:
  [[nodiscard]] bool Upload(const std::string& host, int port, const std::string& bytes, std::string& reply,
                            bool transport_running, const base::CancellationToken& cut) override;
};

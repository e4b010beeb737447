#pragma once
// Where a request's upload attempt reports: the transport that dispatched
// it hands itself to VireloRequest::Run, so the request knows no transport
// of its own.
//
// Threads: called on the upload-pool thread that ran the attempt; an
// implementation hands the outcome to its own thread and returns at once.
// Nothing here throws.
#include <memory>

#include "base/cancellation.h"

class VireloRequest;

class RequestOutcomeSink {
 public:
  // The attempt's outcome: delivered, or to be handled as a failed run.
  virtual void PostSuccess(std::shared_ptr<VireloRequest> request) = 0;
  virtual void PostFailure(std::shared_ptr<VireloRequest> request) = 0;
  // True while the transport runs; an upload made while it stops uses the
  // short waits.
  [[nodiscard]] virtual bool running() const = 0;
  // Cancelled once the transport has stopped waiting for its uploads: an
  // upload in flight ends at once (not delivered) and none starts after.
  [[nodiscard]] virtual base::CancellationToken upload_cut() const = 0;

 protected:
  ~RequestOutcomeSink() = default;
};

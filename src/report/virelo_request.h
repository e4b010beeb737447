#pragma once
// One analytics event on its way to the collector: its code and parameters,
// the framed bytes encoded from them, and the bookkeeping of the transport
// manager (transport_mgr.h) and the request store (storage.h).
//
// A request is always owned through shared references (MakeVireloRequest,
// RequestStorage::LoadPendingRequests) and hands out further ones itself.
// Threads: built and first encoded on the reporting thread; afterwards each
// attempt (Run) runs on an upload-pool thread, and the next attempt is
// posted only after the transport's worker thread has handled the outcome
// of the previous one, so no two threads touch a request at the same time.
// Nothing here throws to its caller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "report/package_builder.h"
#include "report/request_outcome_sink.h"

class VireloUploader;

class VireloRequest : public std::enable_shared_from_this<VireloRequest> {
 public:
  // Copies code and parameters, picks the uploader by the stored
  // configuration's upload_mode (1: TCP, otherwise HTTP) and encodes.
  VireloRequest(std::string event_code, report::EventParams params);

  // (Re)builds `encoded`, at most three attempts; empty (the request is not
  // valid) when all failed. True when there are bytes.
  bool Encode();
  // One upload attempt (upload-pool thread): run_count grows by one, the
  // bytes go to the collector with the waits `transport.running()` asks
  // for (ended by `transport.upload_cut()`), and the outcome is posted to
  // `transport`.
  void Run(RequestOutcomeSink& transport);
  // The collector's reply judged: only a readable reply whose result is -1
  // fails; an empty or unreadable one counts as delivered.
  bool CheckResponse(const std::string& reply);
  // Marks a request reloaded from the store (load_from_db_* parameters);
  // `encoded` is not rebuilt.
  void MarkLoadedFromDb();

  // Identifies the request within this process, for the transport's
  // in-flight list: unlike row_id it is never 0 and never shared.
  const std::uint64_t request_id;
  std::int64_t row_id = 0;      // row in the store; 0 when not stored
  std::int64_t event_time = 0;  // ms since 1970 (UTC)
  std::uint32_t run_count = 0;  // attempts so far, earlier processes included
  std::int64_t load_time = 0;   // ms since 1970 when reloaded from the store; 0 when new
  std::int32_t priority = 0;
  std::string event_code;
  std::string encoded;  // the framed upload bytes
  report::EventParams params;
  std::shared_ptr<VireloUploader> uploader;
};

// A new shared request (which encodes itself at once).
std::shared_ptr<VireloRequest> MakeVireloRequest(const std::string& event_code, const report::EventParams& params);

namespace report {

// Where requests go: the host and port of the collector setting
// (web_client::CollectorAddress); a setting without a port means
// kCollectorDefaultPort.
inline constexpr int kCollectorDefaultPort = 8081;
struct CollectorEndpoint {
  std::string host;
  int port = kCollectorDefaultPort;
};
CollectorEndpoint CurrentCollector();

}  // namespace report

namespace utils {

// One SDK-log line (level Info) tracing `request` at a step of its life:
// "<tag>, event_code=..., log_id=..., event_time=..., report_count=<run_count>".
void LogRequest(const char* tag, const std::shared_ptr<VireloRequest>& request);

}  // namespace utils

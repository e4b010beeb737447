/*
 * Builds, encodes and sends one event request, and judges the collector's reply. The constructor
 * picks an uploader and encodes at once. Run uploads the bytes and posts success or failure to the
 * transport sink, with CheckResponse deciding on a received reply. CurrentCollector splits the
 * collector setting into host and port.
 */
#include "report/virelo_request.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "report/package_structures.h"
#include "report/tcp_uploader.h"
#include "report/utils/log/log.h"
#include "report/virelo_config.h"
#include "web_client/endpoints.h"

namespace {

constexpr int kEncodeAttempts = 3;
// Starting at 1 keeps request_id from ever being 0; fetch_add keeps ids distinct across threads.
std::atomic<std::uint64_t> g_next_request_id{1};

}  // namespace

VireloRequest::VireloRequest(std::string code, report::EventParams parameters)
    : request_id(g_next_request_id.fetch_add(1)), event_code(std::move(code)), params(std::move(parameters)) {
  // The configuration is read at construction, so a later store does not change the uploader of a
  // request already built.
  if (report::StoredVireloConfig().upload_mode == 1) {
    uploader = std::make_shared<TcpUploader>();
  } else {
    uploader = std::make_shared<HttpUploader>();
  }
  Encode();
}

bool VireloRequest::Encode() {
  for (int attempt = 0; attempt < kEncodeAttempts; ++attempt) {
    // EncodeEventPackage leaves `encoded` as it was when it fails.
    if (report::EncodeEventPackage(event_code, params, encoded)) return true;
  }
  // An empty buffer marks the request invalid: Run then posts a failure without uploading.
  encoded.clear();
  return false;
}

void VireloRequest::Run(RequestOutcomeSink& transport) {
  ++run_count;
  // shared_from_this requires the request to be owned by a shared_ptr already, as
  // MakeVireloRequest does.
  const std::shared_ptr<VireloRequest> self = shared_from_this();
  if (encoded.empty()) {
    utils::LogRequest("Run_Request: [valid]", self);
    transport.PostFailure(self);
    return;
  }
  utils::LogRequest("Run_Request", self);
  const report::CollectorEndpoint collector = report::CurrentCollector();
  std::string reply;
  // A true Upload hands `reply` to CheckResponse; a false one is posted as a failure whatever
  // `reply` holds.
  if (uploader->Upload(collector.host, collector.port, encoded, reply, transport.running(), transport.upload_cut())) {
    if (CheckResponse(reply)) {
      transport.PostSuccess(self);
    } else {
      transport.PostFailure(self);
    }
    return;
  }
  utils::LogRequest("DoRequest_Failed", self);
  transport.PostFailure(self);
}

bool VireloRequest::CheckResponse(const std::string& reply) {
  const std::shared_ptr<VireloRequest> self = shared_from_this();
  if (reply.empty()) {
    // The collector's contract: a reply it does not send is no rejection.
    utils::LogRequest("Reponse_Empty_As_Success", self);
    return true;
  }
  auto socket_reply = report::DecodeSocketResponse(reply);
  std::unique_ptr<report::common::ResponsePackage> verdict;
  // A frame that cannot be decoded leaves verdict null, so it also counts as delivered.
  if (socket_reply) verdict = report::DecodeResponsePackage(socket_reply->body);
  if (!verdict) {
    utils::LogRequest("Reponse_Parse_Failed_As_Success", self);
    return true;
  }
  // Only the rejected result fails; any other value counts as delivered.
  return verdict->result != report::kResultRejected;
}

void VireloRequest::MarkLoadedFromDb() {
  // Only params change; `encoded` keeps the bytes built earlier until Encode runs again.
  params["load_from_db_uploader"] = report::ProcessName();
  params["load_from_db_session_id"] = report::ProcessSessionId();
  params["load_from_db_time"] = std::to_string(load_time);
}

std::shared_ptr<VireloRequest> MakeVireloRequest(const std::string& event_code, const report::EventParams& params) {
  return std::make_shared<VireloRequest>(event_code, params);
}

namespace report {

CollectorEndpoint CurrentCollector() {
  const std::string address = web_client::CollectorAddress();
  CollectorEndpoint endpoint;
  endpoint.host = address;
  // A port is taken only after the last ']', so an IPv6 literal's colons are not read as one.
  // Example: "[::1]:9000" has colon 5 > bracket 4, giving port 9000 and host "::1"; "[::1]" has
  // colon 2 < bracket 4 and keeps port 8081.
  const std::size_t colon = address.rfind(':');
  const std::size_t bracket = address.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string port_text = address.substr(colon + 1);
    int port = 0;
    // Five digits at most keeps stoi from overflowing. An empty, signed or out-of-range port such
    // as "host:70000" leaves the whole address as host with the default port.
    bool digits = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) {
      if (c < '0' || c > '9') digits = false;
    }
    if (digits) port = std::stoi(port_text);
    if (digits && port > 0 && port <= 65535) {
      endpoint.port = port;
      endpoint.host = address.substr(0, colon);
    }
  }
  // Brackets are removed whether or not a port was found.
  if (endpoint.host.size() >= 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  return endpoint;
}

}  // namespace report

namespace utils {

void LogRequest(const char* tag, const std::shared_ptr<VireloRequest>& request) {
  if (report::g_virelo_log_off.load() || request == nullptr) return;
  const report::EventParams params = request->params;  // looked up on a copy
  auto value = [&params](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  VIRELO_LOG(Virelo::kLogInfo, "utils::LogRequest")
      << tag << ", event_code=" << request->event_code << ", log_id=" << value("log_id")
      << ", event_time=" << value("event_time") << ", report_count=" << request->run_count;
}

}  // namespace utils

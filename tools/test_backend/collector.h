#pragma once
// The analytics collector of the test backend: a TCP server on loopback that
// takes length-prefixed frames, decodes each as the publisher's collector
// does (unwrap the session key with the private key, AES-128-CBC decrypt,
// gunzip, decode the request and its events), records the events and
// answers with a configurable verdict, enciphered under the same session
// key. Its decoder and encoder are written from the wire layout alone and
// share no code with the installer's analytics SDK, so the two check each
// other.
//
// Threading: Start() serves on a thread of its own plus one thread per
// connection; every other member may be called from any thread. Stop() (or
// the destructor) closes every connection and joins the threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_backend {

// One event as the collector decoded it. Parameter values are as sent
// (escaped), in the order sent.
struct CollectedEvent {
  std::string event_code;
  std::vector<std::pair<std::string, std::string>> params;
  std::int64_t event_time = 0;
};

// One decoded request frame.
struct CollectedRequest {
  std::vector<std::pair<std::string, std::string>> attributes;  // in the order sent
  std::string session_key;  // unwrapped from "vir_key"
  std::int32_t kind = 0;
  std::string app_key;
  std::string sdk_version;
  std::string platform;
  std::vector<CollectedEvent> events;
  std::string plain_request;  // the gunzipped request bytes
};

// How the collector answers a decoded frame.
enum class ReplyMode {
  kVerdict,   // a reply whose "detail" carries the configured result
  kNoDetail,  // a well-formed reply without a "detail" entry
  kGarbage,   // a reply body that does not decrypt to gzip
  kNoReply,   // close the connection without answering
  kSilent,    // keep the connection open without answering, until the mode
              // changes or the collector stops
};

class Collector {
 public:
  // `private_key_pem`: the RSA private key that unwraps "vir_key".
  explicit Collector(std::string private_key_pem);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Listens on 127.0.0.1 at `port` (0: a free port). False, with a message
  // on stderr, when it cannot.
  bool Start(int port = 0);
  void Stop();
  int port() const { return port_; }

  void SetResult(std::int32_t result);
  void SetReplyMode(ReplyMode mode);

  std::vector<CollectedRequest> Requests() const;
  // Connections accepted so far.
  std::size_t Connections() const;
  // Why frames could not be decoded, one text per frame.
  std::vector<std::string> Errors() const;
  // Waits until `count` requests were recorded or `limit` passed.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

  // Decodes one whole frame (length, payload, CR LF); nothing, with the
  // reason in `error`, when any step fails.
  static std::optional<CollectedRequest> DecodeFrame(std::string_view frame, const std::string& private_key_pem,
                                                     std::string* error);
  // The reply frame for a request made under `session_key`.
  static std::string BuildReply(const std::string& session_key, ReplyMode mode, std::int32_t result);

 private:
  void AcceptLoop();
  void Serve(int fd);

  const std::string private_key_pem_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CollectedRequest> requests_;
  std::vector<std::string> errors_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::int32_t result_ = 0;
  ReplyMode mode_ = ReplyMode::kVerdict;
  std::size_t connections_accepted_ = 0;

  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
};

}  // namespace test_backend

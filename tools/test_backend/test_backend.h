#pragma once
// The local backend that tests, benchmarks and the demo talk to: an HTTPS
// server on a loopback port it picks, with a certificate authority it makes
// at start. Tests register canned routes, static files, redirects and faults,
// then read back every request the server saw.
//
// Threading: Start() serves on a thread of its own (plus the server's worker
// threads); every other member may be called from any thread at any time.
// Stop() (or the destructor) ends serving; after a failed Start() nothing
// runs and the object may be destroyed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace test_backend {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a route answers.
struct CannedAnswer {
  CannedAnswer(int status_in = 200, std::string body_in = {},
               std::string content_type_in = "application/json", HeaderList headers_in = {})
      : status(status_in),
        body(std::move(body_in)),
        content_type(std::move(content_type_in)),
        headers(std::move(headers_in)) {}

  int status;
  std::string body;
  std::string content_type;
  HeaderList headers;  // further response headers
};

// A fault injected into the answers of one path (any method).
struct Fault {
  enum class Kind {
    kNone,
    kStatus500,    // answer 500 instead
    kEmpty200,     // answer 200 with an empty body
    kDropMidBody,  // announce the full length, send half, close the connection
    kStall,        // wait stall_ms before answering
    kNoRange,      // ignore Range headers: always the whole file with 200
    // Canned routes only:
    kStallMidBody,    // announce the full length, send half, wait stall_ms, send the rest
    kTrickle,         // send the body in kTricklePieces pieces, stall_ms apart
    kCutUnannounced,  // announce no length, send half, close without TLS close_notify
    kUnannounced,     // announce no length, send everything, close with close_notify
    kEndless,         // status 200, no length, the body over and over without end
    // Files and canned routes:
    kSlowTrickle,  // announce the full length, send kSlowPieceBytes every stall_ms
  };
  static constexpr size_t kTricklePieces = 32;
  static constexpr size_t kSlowPieceBytes = 16;
  Kind kind = Kind::kNone;
  int stall_ms = 0;
  // How many of the coming requests the fault hits; -1 means all of them.
  int times = -1;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw text after '?', empty when none
  HeaderList headers;  // names as sent; sorted by name (case-insensitive)
  std::string body;  // empty for multipart bodies, which land in `parts`
  std::vector<FormPart> parts;  // sorted by name
  // Set when the route checks signatures: whether the signature was right.
  // An API route leaves it unset for an unsigned request.
  std::optional<bool> signature_ok;
  // Set when the route checks bodies: empty for a valid body, else what is
  // wrong with it.
  std::optional<std::string> body_problem;
  // Set when the route checks headers: empty when the request carries the
  // headers it must and none it must not, else what is wrong.
  std::optional<std::string> header_problem;

  // The value of the first header named `name` (case-insensitive).
  std::optional<std::string> Header(const std::string& name) const;
};

// Checks a request body; returns what is wrong with it, empty when nothing.
using BodyCheck = std::function<std::string(const std::string& body)>;
// Sees every request of a route as recorded, before it is answered (on a
// server thread).
using RequestHook = std::function<void(const RecordedRequest& request)>;
// Checks the headers of a request (its body at hand); the same contract.
using HeaderCheck = std::function<std::string(const RecordedRequest& request)>;

class TestBackend {
 public:
  TestBackend();
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // Makes the CA and server certificate, writes "ca.pem" and "port" into
  // `state_dir` (created when missing) and serves on 127.0.0.1 at `port`
  // (0: a free port). False, with a message on stderr, when any step fails.
  bool Start(const std::filesystem::path& state_dir, int port = 0);
  void Stop();
  // Also serves everything over plain HTTP on another loopback port (for
  // redirects that leave TLS); false when it cannot start. After Start.
  bool StartPlainHttp();

  int port() const { return port_; }
  // "http://127.0.0.1:<plain port>"
  std::string PlainBaseUrl() const;
  // Appends one line per request as it arrives to `file`:
  // "<method> <path> <Range header or ->".
  void SetRequestLog(std::filesystem::path file);
  // "https://127.0.0.1:<port>"
  std::string BaseUrl() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // The key request signatures are checked with; defaults to the program's
  // request-signing key setting.
  void SetSigningKey(std::string key);

  // Canned answer to `method` ("GET", "POST", ...) on `path`. With
  // `check_signature`, a request whose Kex-Access-* signature does not match
  // is answered 401 instead; with `check_body`, a body it finds fault with is
  // answered 400 with the fault as "msg".
  void AddRoute(const std::string& method, const std::string& path, CannedAnswer answer,
                bool check_signature = false, BodyCheck check_body = {});
  // A POST route of the backend's API: signed requests must carry the right
  // signature, unsigned ones (the second HTTP back end sends none) pass
  // unchecked; every body goes through `check_body`, and through
  // `check_headers` when given. A header fault is answered 400 as well.
  void AddApiRoute(const std::string& path, CannedAnswer answer, BodyCheck check_body,
                   HeaderCheck check_headers = {});
  // A route whose requests `hook` sees (to keep uploaded files, say).
  void AddHookedRoute(const std::string& method, const std::string& path, CannedAnswer answer, RequestHook hook);
  // Static files, served to GET and HEAD with Range support.
  void AddFile(const std::string& path, std::string content);
  void AddHostFile(const std::string& path, const std::filesystem::path& host_path);
  // A file of `size` bytes made up on the fly (GeneratedByte), never held in
  // memory; for large downloads.
  void AddGeneratedFile(const std::string& path, uint64_t size);
  // Every file under `dir`, each at "/<relative path>".
  void AddHostDirectory(const std::filesystem::path& dir);
  // `path` answers `status` with a Location header.
  void AddRedirect(const std::string& path, const std::string& location, int status = 302);

  // Bounds the rate at which file bodies (AddFile, AddHostFile,
  // AddGeneratedFile) leave the server, all connections together, in bytes
  // per second; 0 (the default) leaves them unbounded.
  void SetFileRateLimit(uint64_t bytes_per_second);

  void SetFault(const std::string& path, Fault fault);
  void ClearFault(const std::string& path);

  // Strict mode: every request must be announced with Expect beforehand.
  // Switching it (on or off) forgets earlier expectations and requests.
  // A request with no expectation for its method and path, or one more than
  // its expectation allows, is unexpected; an expectation not met by the
  // time StrictProblems is asked is missing. Answers do not change: routes,
  // files and faults work as ever.
  void SetStrict(bool strict);
  // Expects `times` requests of `method` to `path` (repeated calls add up).
  void Expect(const std::string& method, const std::string& path, int times = 1);
  // One line per unexpected and per missing request; empty when everything
  // went as expected (and always outside strict mode).
  std::vector<std::string> StrictProblems() const;

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

  // The byte at `offset` of a generated file.
  static char GeneratedByte(uint64_t offset);
  // Signature the backend expects: lower-case MD5 of body, timestamp, key
  // and nonce joined.
  static std::string ExpectedSignature(const std::string& body, const std::string& timestamp,
                                       const std::string& key, const std::string& nonce);

 private:
  struct FileSource;
  struct Route;

  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> TakeFault(const std::string& path);
  bool SignatureOk(const httplib::Request& req) const;
  void ServeFile(httplib::Response& res,
                 std::shared_ptr<const FileSource> file, bool drop_mid_body,
                 bool ranges_supported, int trickle_pause_ms);

  // Time at which the file pacer lets the next chunk out; the rate is read
  // without the lock.
  std::chrono::steady_clock::time_point PaceChunk(size_t bytes);

  mutable std::mutex mutex_;
  std::atomic<uint64_t> file_rate_{0};
  std::mutex pace_mutex_;
  std::chrono::steady_clock::time_point pace_next_{};  // under pace_mutex_
  std::condition_variable stop_cv_;  // wakes stalled answers at Stop()
  bool stopping_ = false;            // guarded by mutex_
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Route>> routes_;
  std::map<std::string, std::shared_ptr<const FileSource>> files_;
  std::map<std::string, Fault> faults_;
  std::vector<RecordedRequest> requests_;
  bool strict_ = false;
  std::map<std::pair<std::string, std::string>, int> expected_;  // (method, path) -> count
  std::map<std::pair<std::string, std::string>, int> seen_;
  std::vector<std::string> unexpected_;
  std::string signing_key_;

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> plain_server_;
  std::thread plain_thread_;
  int plain_port_ = 0;
  std::filesystem::path request_log_;  // guarded by mutex_
  std::filesystem::path ca_file_;
};

}  // namespace test_backend

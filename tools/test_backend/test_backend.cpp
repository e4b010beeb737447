#include "test_backend/test_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "test_backend/cert_authority.h"
#include "web_client/endpoints.h"

namespace test_backend {
namespace fs = std::filesystem;

namespace {

// Largest single write when serving a file. It also sizes the pattern run and the stack buffer for
// pread.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr uint64_t kPatternPeriod = 251;  // prime, so misplaced ranges show
// Counted in 1 ms sleeps while waiting for the listener thread to report running, so about five
// seconds.
constexpr int kStartWaitMs = 5000;
// Applied to both reads and writes of each connection.
constexpr time_t kIoTimeoutSeconds = 30;
// Where an endless body ends after all, so that a run against a client
// without a bound still ends by itself.
constexpr uint64_t kEndlessMaxBytes = 1ULL << 30;
// Paired with kEndlessMaxBytes; whichever is reached first ends the endless body.
constexpr auto kEndlessMaxDuration = std::chrono::seconds(60);

// Header names compare case-insensitively. The size check comes first, so std::equal never reads
// past the end of `b`.
bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A run of the generated pattern long enough to copy any chunk out of.
const std::string& PatternRun() {
  // Built once, on first use. Its length is one chunk plus one period, so a read starting at any
  // offset below 251 and up to 64 KiB long stays inside. For example, offset 1000 starts at 1000 %
  // 251 = 247, and 247 + 65536 = 65783 is within 65787.
  static const std::string run = [] {
    std::string s(kChunkBytes + kPatternPeriod, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = TestBackend::GeneratedByte(i);
    return s;
  }();
  return run;
}

// `msg` is pasted in as is, so it must hold no quote or backslash; the callers here pass fixed
// literals.
std::string JsonError(int code, const char* msg) {
  return std::string("{\"code\":") + std::to_string(code) + ",\"msg\":\"" + msg + "\"}";
}

}  // namespace

// `kind` decides which field is read: `content` for memory, `host_path` for host files (whose size
// is taken when served), and `size` for generated files.
struct TestBackend::FileSource {
  enum class Kind { kMemory, kHost, kGenerated };
  Kind kind = Kind::kMemory;
  std::string content;
  fs::path host_path;
  uint64_t size = 0;
};

// With `allow_unsigned`, a request carrying no signature header skips the check, while one that
// carries a signature is still verified. `hook` sees the record before it is stored.
struct TestBackend::Route {
  CannedAnswer answer;
  bool check_signature = false;
  bool allow_unsigned = false;
  BodyCheck check_body;
  RequestHook hook;
  HeaderCheck check_headers;
};

// Returns the first header whose name matches, ignoring case.
std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

// The signing key starts as the client's own request-signing key and can be replaced with
// SetSigningKey.
TestBackend::TestBackend() : signing_key_(web_client::RequestSigningKey()) {}

// Stopping here joins the server threads before the members their handlers use are destroyed.
TestBackend::~TestBackend() { Stop(); }

// The byte depends only on the offset modulo 251. Offset 3 gives 3*7+1 = 22, and offset 254 gives
// the same byte, so content served from the wrong offset shows unless the error is a multiple of
// 251.
char TestBackend::GeneratedByte(uint64_t offset) {
  return static_cast<char>((offset % kPatternPeriod) * 7 + 1);
}

// Lowercase hex MD5 of body, timestamp, key and nonce joined in that order. If the digest fails
// the result is empty, which never equals a signature, because SignatureOk refuses empty ones
// first.
std::string TestBackend::ExpectedSignature(const std::string& body, const std::string& timestamp,
                                           const std::string& key, const std::string& nonce) {
  const std::string joined = body + timestamp + key + nonce;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Resetting `stopping_` lets a backend started again after Stop wait on stalls and pacing again.
bool TestBackend::Start(const fs::path& state_dir, int port) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  CertAuthority ca;
  std::string error;
  if (!ca.Generate(&error)) {
    fprintf(stderr, "test_backend: %s\n", error.c_str());
    return false;
  }
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  ca_file_ = state_dir / "ca.pem";
  {
    std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
    out << ca.CaPem();
    if (!out) {
      fprintf(stderr, "test_backend: cannot write %s\n", ca_file_.c_str());
      return false;
    }
  }
  // The TLS server uses the server certificate and key issued by the CA just written.
  server_ = std::make_unique<httplib::SSLServer>(ca.server_cert(), ca.server_key());
  if (!server_->is_valid()) {
    fprintf(stderr, "test_backend: TLS server set-up failed\n");
    server_.reset();
    return false;
  }
  server_->set_tcp_nodelay(true);  // no delayed-ACK stalls between header and body
  // Generous, so that a loaded machine does not turn into dropped requests.
  server_->set_read_timeout(kIoTimeoutSeconds, 0);
  server_->set_write_timeout(kIoTimeoutSeconds, 0);
  // The same handler is registered for every method and path; routing happens inside Handle.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  // Port 0 means any free port. bind_to_any_port returns the port or a negative value, while
  // bind_to_port only reports success.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    fprintf(stderr, "test_backend: cannot bind a loopback port\n");
    server_.reset();
    port_ = 0;
    return false;
  }
  // The listener runs on its own thread; the loop below polls it until it runs or kStartWaitMs is
  // used up.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int waited = 0; !server_->is_running() && waited < kStartWaitMs; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const fs::path port_file = state_dir / "port";
  const fs::path port_tmp = state_dir / "port.tmp";
  {
    std::ofstream out(port_tmp, std::ios::trunc);
    out << port_ << "\n";
  }
  // Writing to port.tmp and then renaming replaces "port" in one step. The file is written even
  // when the server failed to start, and Stop then runs.
  fs::rename(port_tmp, port_file, ec);  // readers never see a half-written port
  if (ec || !server_->is_running()) {
    fprintf(stderr, "test_backend: server did not start\n");
    Stop();
    return false;
  }
  return true;
}

// `stopping_` is set and waiters are notified first, so handlers waiting in a stall, trickle or
// pacing return false at once. Otherwise the server's stop would wait on them. Calling Stop again,
// as the destructor does, finds no server and no joinable thread.
void TestBackend::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (plain_server_) plain_server_->stop();
  if (plain_thread_.joinable()) plain_thread_.join();
  plain_server_.reset();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

// Serves only GET and POST through the same Handle, so it shares routes, files, faults and the
// request record with the TLS server. It always binds a free port.
bool TestBackend::StartPlainHttp() {
  plain_server_ = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  plain_server_->Get(".*", handler);
  plain_server_->Post(".*", handler);
  plain_port_ = plain_server_->bind_to_any_port("127.0.0.1");
  if (plain_port_ <= 0) {
    plain_server_.reset();
    return false;
  }
  plain_thread_ = std::thread([this] { plain_server_->listen_after_bind(); });
  for (int waited = 0; !plain_server_->is_running() && waited < kStartWaitMs; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return plain_server_->is_running();
}

std::string TestBackend::PlainBaseUrl() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }

void TestBackend::SetRequestLog(fs::path file) {
  std::lock_guard lock(mutex_);
  request_log_ = std::move(file);
}

std::string TestBackend::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TestBackend::SetSigningKey(std::string key) {
  std::lock_guard lock(mutex_);
  signing_key_ = std::move(key);
}

// A later call with the same method and path replaces the route. Handlers hold routes through
// shared_ptr, so one already answering keeps the old route until it finishes.
void TestBackend::AddRoute(const std::string& method, const std::string& path, CannedAnswer answer,
                           bool check_signature, BodyCheck check_body) {
  auto route = std::make_shared<Route>();
  route->answer = std::move(answer);
  route->check_signature = check_signature;
  route->check_body = std::move(check_body);
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(route);
}

void TestBackend::AddHookedRoute(const std::string& method, const std::string& path, CannedAnswer answer,
                                 RequestHook hook) {
  auto route = std::make_shared<Route>();
  route->answer = std::move(answer);
  route->hook = std::move(hook);
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(route);
}

// Registered for POST only. The signature is verified only when the request carries a signature
// header.
void TestBackend::AddApiRoute(const std::string& path, CannedAnswer answer, BodyCheck check_body,
                              HeaderCheck check_headers) {
  auto route = std::make_shared<Route>();
  route->answer = std::move(answer);
  route->check_signature = true;
  route->allow_unsigned = true;
  route->check_body = std::move(check_body);
  route->check_headers = std::move(check_headers);
  std::lock_guard lock(mutex_);
  routes_[{"POST", path}] = std::move(route);
}

// The size is taken before the move, since `content` is empty afterwards.
void TestBackend::AddFile(const std::string& path, std::string content) {
  auto file = std::make_shared<FileSource>();
  file->kind = FileSource::Kind::kMemory;
  file->size = content.size();
  file->content = std::move(content);
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

// No size is stored; ServeFile reads the file's size each time it serves it.
void TestBackend::AddHostFile(const std::string& path, const fs::path& host_path) {
  auto file = std::make_shared<FileSource>();
  file->kind = FileSource::Kind::kHost;
  file->host_path = host_path;
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

void TestBackend::AddGeneratedFile(const std::string& path, uint64_t size) {
  auto file = std::make_shared<FileSource>();
  file->kind = FileSource::Kind::kGenerated;
  file->size = size;
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

// Each regular file is served at "/" plus its path relative to `dir` with forward slashes, so
// dir/a/b.bin becomes /a/b.bin. An iteration error ends the walk without a message.
void TestBackend::AddHostDirectory(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) {
      AddHostFile("/" + fs::relative(it->path(), dir).generic_string(), it->path());
    }
  }
}

// The same redirect answers both GET and POST: the first registration copies `answer`, and the
// second moves it.
void TestBackend::AddRedirect(const std::string& path, const std::string& location, int status) {
  CannedAnswer answer;
  answer.status = status;
  answer.body = "<html><body>moved to " + location + "</body></html>";
  answer.content_type = "text/html";
  answer.headers.emplace_back("Location", location);
  AddRoute("GET", path, answer);
  AddRoute("POST", path, std::move(answer));
}

void TestBackend::SetFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[path] = fault;
}

void TestBackend::ClearFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  faults_.erase(path);
}

// Returns a copy taken under the lock.
std::vector<RecordedRequest> TestBackend::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestBackend::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(mutex_);
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void TestBackend::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// A positive `times` counts down and the fault is removed when it reaches 0; any other value keeps
// the fault until ClearFault. For example, with times 2 the first call leaves 1, the second erases
// the fault, and the third gets nullopt. kNone entries stay in the map but are never returned.
std::optional<Fault> TestBackend::TakeFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(path);
  if (it == faults_.end() || it->second.kind == Fault::Kind::kNone) return std::nullopt;
  Fault fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

// All three headers must be present and non-empty. The key is copied under the lock and compared
// outside it.
bool TestBackend::SignatureOk(const httplib::Request& req) const {
  const std::string signature = req.get_header_value("Kex-Access-Signature");
  const std::string timestamp = req.get_header_value("Kex-Access-Timestamp");
  const std::string nonce = req.get_header_value("Kex-Access-Nonce");
  if (signature.empty() || timestamp.empty() || nonce.empty()) return false;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    key = signing_key_;
  }
  return signature == ExpectedSignature(req.body, timestamp, key, nonce);
}

// The record is built from the request before any check, so refused and faulted requests are
// recorded too.
void TestBackend::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) record.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
  record.body = req.body;
  for (const auto& [name, part] : req.files) {
    record.parts.push_back({part.name, part.filename, part.content_type, part.content});
  }

  // HEAD uses the GET route. Files are looked up only for GET and HEAD, so POST to a file path
  // finds only routes.
  const std::string route_method = req.method == "HEAD" ? "GET" : req.method;
  std::shared_ptr<const Route> route;
  std::shared_ptr<const FileSource> file;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find({route_method, req.path}); it != routes_.end()) route = it->second;
    if (route_method == "GET") {
      if (auto it = files_.find(req.path); it != files_.end()) file = it->second;
    }
  }
  // signature_ok stays empty when no check runs. A request is refused only when the check ran and
  // failed; for example, an API route called without a signature header is neither checked nor
  // refused.
  const bool unsigned_request = !req.has_header("Kex-Access-Signature");
  if (route && route->check_signature && !(route->allow_unsigned && unsigned_request)) {
    record.signature_ok = SignatureOk(req);
  }
  const bool signature_refused = record.signature_ok.has_value() && !*record.signature_ok;
  if (route && route->check_body) record.body_problem = route->check_body(req.body);
  if (route && route->check_headers) record.header_problem = route->check_headers(record);
  // A body problem takes precedence; the header problem is reported only when the body passed.
  std::string request_problem = record.body_problem.value_or(std::string());
  if (request_problem.empty()) request_problem = record.header_problem.value_or(std::string());
  // The hook runs even for requests that will be refused, and before the record is moved into
  // `requests_`.
  if (route && route->hook) route->hook(record);
  {
    // Strict counts use the actual method, so HEAD is counted apart from GET. With Expect("GET",
    // "/x", 1), a second GET /x is reported as "unexpected request GET /x (number 2)".
    std::lock_guard lock(mutex_);
    if (strict_) {
      const std::pair<std::string, std::string> key{req.method, req.path};
      const int count = ++seen_[key];
      const auto it = expected_.find(key);
      if (it == expected_.end() || count > it->second) {
        unexpected_.push_back("unexpected request " + req.method + " " + req.path + " (number " +
                              std::to_string(count) + ")");
      }
    }
    if (!request_log_.empty()) {
      // The log is opened per request in append mode, under the lock, so lines from parallel
      // requests do not interleave.
      std::ofstream log(request_log_, std::ios::app);
      log << req.method << ' ' << req.path << ' ' << record.Header("Range").value_or("-") << '\n';
    }
    requests_.push_back(std::move(record));
  }

  // The fault is taken after recording, so faulted requests are still logged and counted. A fault
  // on a path with no route or file is used up too.
  const std::optional<Fault> fault = TakeFault(req.path);
  const Fault::Kind body_fault = fault ? fault->kind : Fault::Kind::kNone;
  bool drop_mid_body = false;
  bool ranges_supported = true;
  if (fault) {
    switch (fault->kind) {
      // Waits up to stall_ms, or until Stop, and then answers normally.
      case Fault::Kind::kStall: {
        std::unique_lock lock(mutex_);
        stop_cv_.wait_for(lock, std::chrono::milliseconds(fault->stall_ms), [this] { return stopping_; });
        break;
      }
      case Fault::Kind::kStatus500:
        res.status = 500;
        res.set_content(JsonError(500, "injected fault"), "application/json");
        return;
      // Status 200 with no body set.
      case Fault::Kind::kEmpty200:
        res.status = 200;
        return;
      case Fault::Kind::kDropMidBody:
        drop_mid_body = true;
        break;
      case Fault::Kind::kNoRange:
        // The request object is the server's own non-const local; clearing
        // its ranges is the only way to make the server ignore them.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Accept-Ranges is then left out in ServeFile as well.
        ranges_supported = false;
        break;
      case Fault::Kind::kStallMidBody:
      case Fault::Kind::kTrickle:
      case Fault::Kind::kCutUnannounced:
      case Fault::Kind::kUnannounced:
      case Fault::Kind::kEndless:
      case Fault::Kind::kSlowTrickle:
      case Fault::Kind::kNone:
        break;
    }
  }

  // A route takes precedence over a file registered at the same path.
  if (route) {
    // A signature refusal (401) is checked before a body or header problem (400).
    if (signature_refused) {
      res.status = 401;
      res.set_content(JsonError(401, "signature mismatch"), "application/json");
      return;
    }
    if (!request_problem.empty()) {
      res.status = 400;
      res.set_content(nlohmann::json{{"code", 400}, {"msg", request_problem}}.dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::replace),
                      "application/json");
      return;
    }
    const CannedAnswer& answer = route->answer;
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (body_fault == Fault::Kind::kUnannounced || body_fault == Fault::Kind::kCutUnannounced) {
      // Without a length, only the closing connection ends the body.
      res.set_header("Connection", "close");
    }
    // The piece is doubled until it reaches at least a chunk, so a body "ok" becomes 65536 bytes.
    // Each call writes one piece. Returning false past 1 GiB, after 60 seconds, or on Stop cuts
    // the connection.
    if (body_fault == Fault::Kind::kEndless) {
      // The body repeated to a chunk's size: a write per few bytes would make
      // the server, not the receiver, the slow side.
      std::string piece = answer.body.empty() ? std::string(1, 'e') : answer.body;
      while (piece.size() < kChunkBytes) piece += piece;
      // Without end for any client, yet bounded itself, so that a run
      // against a client that never stops still ends (the connection is cut).
      const auto until = std::chrono::steady_clock::now() + kEndlessMaxDuration;
      res.set_chunked_content_provider(answer.content_type,
                                       [this, piece, until](size_t offset, httplib::DataSink& sink) {
                                         {
                                           std::lock_guard lock(mutex_);
                                           if (stopping_) return false;
                                         }
                                         if (offset >= kEndlessMaxBytes || std::chrono::steady_clock::now() >= until) {
                                           return false;
                                         }
                                         return sink.write(piece.data(), piece.size());
                                       });
    } else if (body_fault == Fault::Kind::kSlowTrickle && !answer.body.empty()) {
      auto body = std::make_shared<std::string>(answer.body);
      const auto pause = std::chrono::milliseconds(fault->stall_ms);
      res.set_content_provider(body->size(), answer.content_type,
                               [this, body, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   std::unique_lock lock(mutex_);
                                   if (stop_cv_.wait_for(lock, pause, [this] { return stopping_; })) return false;
                                 }
                                 const size_t n = std::min(Fault::kSlowPieceBytes, body->size() - offset);
                                 return sink.write(body->data() + offset, n);
                               });
    } else if (body_fault == Fault::Kind::kUnannounced) {
      auto body = std::make_shared<std::string>(answer.body);
      // No length is announced, so the whole rest goes out in one write and done() leaves the
      // connection close to end the body.
      res.set_content_provider(answer.content_type, [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
        sink.done();
        return true;
      });
    } else if (body_fault == Fault::Kind::kCutUnannounced && !answer.body.empty()) {
      // Failing the provider ends the connection without close_notify.
      auto body = std::make_shared<std::string>(answer.body);
      // Writes the first half, and on the next call returns false, cutting the connection
      // mid-body.
      res.set_content_provider(answer.content_type, [body](size_t offset, httplib::DataSink& sink) {
        const size_t half = body->size() / 2;
        if (offset >= half) return false;
        sink.write(body->data() + offset, half - offset);
        return true;
      });
    } else if ((body_fault == Fault::Kind::kStallMidBody || body_fault == Fault::Kind::kTrickle) &&
               !answer.body.empty()) {
      auto body = std::make_shared<std::string>(answer.body);
      // Trickle splits the body into kTricklePieces pieces, rounding up. A stall cuts it in
      // halves, so a 9-byte body goes as 4, pause, 4, pause, 1. Both paths send at least 1 byte
      // per piece.
      const size_t piece = body_fault == Fault::Kind::kTrickle
                               ? std::max<size_t>(1, (body->size() + Fault::kTricklePieces - 1) / Fault::kTricklePieces)
                               : std::max<size_t>(1, body->size() / 2);
      const auto pause = std::chrono::milliseconds(fault->stall_ms);
      res.set_content_provider(body->size(), answer.content_type,
                               [this, body, piece, pause](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   std::unique_lock lock(mutex_);
                                   if (stop_cv_.wait_for(lock, pause, [this] { return stopping_; })) return false;
                                 }
                                 const size_t n = std::min(piece, body->size() - offset);
                                 return sink.write(body->data() + offset, n);
                               });
    } else if (drop_mid_body && !answer.body.empty()) {
      auto body = std::make_shared<std::string>(answer.body);
      res.set_content_provider(body->size(), answer.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 const size_t half = body->size() / 2;
                                 if (offset >= half) return false;
                                 sink.write(body->data() + offset, half - offset);
                                 return true;
                               });
    } else {
      res.set_content(answer.body, answer.content_type);
    }
    return;
  }
  // Reached only when no route matched and this is a GET or HEAD.
  if (file) {
    ServeFile(res, std::move(file), drop_mid_body, ranges_supported,
              body_fault == Fault::Kind::kSlowTrickle ? fault->stall_ms : 0);
    return;
  }
  res.status = 404;
  res.set_content(JsonError(404, "no such route"), "application/json");
}

// Switching strict mode on or off starts from empty expectations and counts.
void TestBackend::SetStrict(bool strict) {
  std::lock_guard lock(mutex_);
  strict_ = strict;
  // Each strict stretch starts with a clean slate.
  expected_.clear();
  seen_.clear();
  unexpected_.clear();
}

// Repeated calls for the same method and path add up.
void TestBackend::Expect(const std::string& method, const std::string& path, int times) {
  std::lock_guard lock(mutex_);
  expected_[{method, path}] += times;
}

// Unexpected requests come first, then every expectation seen fewer times than required. Outside
// strict mode the list is empty.
std::vector<std::string> TestBackend::StrictProblems() const {
  std::lock_guard lock(mutex_);
  if (!strict_) return {};
  std::vector<std::string> problems = unexpected_;
  for (const auto& [key, times] : expected_) {
    const auto it = seen_.find(key);
    const int seen = it == seen_.end() ? 0 : it->second;
    if (seen < times) {
      problems.push_back("missing request " + key.first + " " + key.second + ": expected " +
                         std::to_string(times) + ", got " + std::to_string(seen));
    }
  }
  return problems;
}

// 0 turns pacing off.
void TestBackend::SetFileRateLimit(uint64_t bytes_per_second) { file_rate_ = bytes_per_second; }

// Returns the time by which this chunk may be sent, and pushes the schedule on by bytes/rate. At
// 1,000,000 bytes per second, a 65536-byte chunk moves it by 65.536 ms.
std::chrono::steady_clock::time_point TestBackend::PaceChunk(size_t bytes) {
  const uint64_t rate = file_rate_.load();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pace_mutex_);
  // Idle time earns no credit beyond the present: a bound, not an average.
  const auto start = std::max(now, pace_next_);
  pace_next_ = start + std::chrono::nanoseconds(static_cast<int64_t>(bytes * 1'000'000'000ULL / rate));
  return pace_next_;
}

void TestBackend::ServeFile(httplib::Response& res,
                            std::shared_ptr<const FileSource> file, bool drop_mid_body,
                            bool ranges_supported, int trickle_pause_ms) {
  uint64_t size = file->size;
  std::shared_ptr<int> fd;
  if (file->kind == FileSource::Kind::kHost) {
    // Host files are opened and sized per request, so changes on disk show up on the next request.
    int raw = ::open(file->host_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::error_code ec;
    const auto host_size = fs::file_size(file->host_path, ec);
    if (raw < 0 || ec) {
      if (raw >= 0) ::close(raw);
      res.status = 404;
      res.set_content(JsonError(404, "file missing"), "application/json");
      return;
    }
    size = host_size;
    // The descriptor is closed when the last copy of the provider lambda is released.
    fd = std::shared_ptr<int>(new int(raw), [](int* p) {
      ::close(*p);
      delete p;
    });
  }
  // Without this header, and with the ranges cleared in Handle, the client gets the whole file.
  if (ranges_supported) res.set_header("Accept-Ranges", "bytes");
  // An empty file gets a plain empty body; the content provider is not used.
  if (size == 0) {
    res.status = 200;
    res.set_content("", "application/octet-stream");
    return;
  }
  // With drop_mid_body, only the first half of the file is served before the connection ends.
  const uint64_t cut = drop_mid_body ? size / 2 : size;
  res.set_content_provider(
      size, "application/octet-stream",
      [this, file, fd, cut, trickle_pause_ms, first = std::make_shared<bool>(true)](
          size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= cut) return false;  // injected drop: the server closes the connection
        // Bounded by what the server asked for, by one chunk, and by the cut.
        size_t n = std::min<uint64_t>({length, kChunkBytes, cut - offset});
        // While trickling, pieces shrink to kSlowPieceBytes and every piece after the first waits
        // the pause; Stop ends the wait early.
        if (trickle_pause_ms > 0) {
          n = std::min(n, Fault::kSlowPieceBytes);
          if (!*first) {
            std::unique_lock lock(mutex_);
            if (stop_cv_.wait_for(lock, std::chrono::milliseconds(trickle_pause_ms), [this] { return stopping_; })) {
              return false;
            }
          }
          *first = false;
        }
        // Waits until this chunk's scheduled time, or until Stop, which ends the response.
        if (file_rate_.load() != 0) {
          const auto due = PaceChunk(n);
          std::unique_lock lock(mutex_);
          if (stop_cv_.wait_until(lock, due, [this] { return stopping_; })) return false;
        }
        switch (file->kind) {
          case FileSource::Kind::kMemory:
            return sink.write(file->content.data() + offset, n);
          case FileSource::Kind::kGenerated:
            // The pattern repeats every 251 bytes, so starting at offset % 251 in the run yields
            // GeneratedByte(offset) onward.
            return sink.write(PatternRun().data() + offset % kPatternPeriod, n);
          case FileSource::Kind::kHost: {
            std::array<char, kChunkBytes> buf;
            // pread reads at the given offset without moving a shared file position. An error or
            // end of file (for example, if the file shrank) ends the connection.
            ssize_t got = ::pread(*fd, buf.data(), n, static_cast<off_t>(offset));
            if (got <= 0) return false;
            return sink.write(buf.data(), static_cast<size_t>(got));
          }
        }
        // Reached only for a kind outside the three above; the connection is ended.
        return false;
      });
}

}  // namespace test_backend

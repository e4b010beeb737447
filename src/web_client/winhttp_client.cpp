#include "web_client/winhttp_client.h"
#include "web_client/find_regex_groups.h"
#include "web_client/head_bounded_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include "base/logger.h"
#include "base/task_runner.h"
#include "base/text_convert.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/win_error.h"
#include "web_client/tls_trust.h"
#include "web_client/user_proxy.h"

namespace web_client {
namespace {

constexpr const char* kBusinessId = "pelrin_client";
std::atomic<int32_t> g_post_stall_timeout_ms{kPostStallTimeoutMs};

time_t Seconds(int32_t ms) { return ms > 0 ? ms / 1000 : 0; }
time_t Micros(int32_t ms) { return ms > 0 ? (ms % 1000) * 1000 : 0; }

bool StartsWithNoCase(const WString& text, const WString& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    WChar a = text[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<WChar>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<WChar>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

// Errors of httplib that mean the request never reached the server. A
// failed write is none of them: the connection stood, and its peer went
// away, which is the same fault as a read that meets the close.
bool IsSendFailure(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
    case httplib::Error::UnsupportedMultipartBoundaryChars:
    case httplib::Error::Compression:
    case httplib::Error::ConnectionTimeout:
      return true;
    default:
      return false;
  }
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

uint32_t ReceiveError(httplib::Error e) {
  switch (e) {
    case httplib::Error::ExceedRedirectCount:
      return kErrorWinHttpRedirectFailed;
    case httplib::Error::Read:
    case httplib::Error::Write:
      return kErrorWinHttpConnectionError;
    default:
      return kErrorWinHttpInternalError;
  }
}

}  // namespace

namespace {

// The parts of a URL that a request needs.
struct UrlParts {
  std::string scheme_host_port;  // for locations and the log
  std::string host;              // without brackets
  int port = 0;
  bool secure = false;
  std::string path;  // path and query, as given
};

}  // namespace

struct WinHttpClient::Target : UrlParts {};

namespace {

// `s` when it is at most `max_chars` UTF-16 characters long.
std::optional<std::string> CheckedPart(const std::string& s, size_t max_chars) {
  if (Utf8ToWide(s).size() > max_chars) return std::nullopt;
  return s;
}

}  // namespace

WinHttpClient::WinHttpClient(WString url, ProgressCallback progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

WinHttpClient::~WinHttpClient() = default;

WString WinHttpClient::GetStatusText() const { return status_text_.empty() ? u"404" : status_text_; }

bool WinHttpClient::ReportProgress(uint64_t bytes) {
  if (!progress_ || content_length_ == 0) return false;
  progress_(static_cast<double>(bytes) * 100.0 / static_cast<double>(content_length_));
  return true;
}

void WinHttpClient::RecordError(uint32_t code) {
  last_error_ = code;
  error_in_attempt_ = true;
}

void WinHttpClient::ResetResponse() {
  response_headers_.clear();
  response_text_.clear();
  status_text_.clear();
  charset_ = u"utf-8";
  content_length_ = 0;
  body_length_ = 0;
  if (body_) std::memset(body_.get(), 0, body_capacity_);
  if (sink_ != nullptr) sink_->Discard();
  redirect_location_.clear();
  redirect_status_ = 0;
}

bool WinHttpClient::AppendBody(const char* data, size_t n) {
  if (body_length_ + n > max_body_bytes_) {
    LogFormat("answer of {} is larger than {} bytes")(WideToUtf8(url_), max_body_bytes_);
    end_error_ = kErrorWinHttpResponseTooLarge;
    return false;
  }
  if (sink_ != nullptr) {
    uint32_t error = 0;
    if (!sink_->Write(data, n, &error)) {
      end_error_ = error;
      return false;
    }
    body_length_ += n;
    return true;
  }
  if (!body_) {
    body_capacity_ = kInitialBodyBufferBytes;
    body_ = std::make_unique<uint8_t[]>(body_capacity_);  // zeroed
  }
  if (body_length_ + n > body_capacity_) {
    size_t capacity = body_capacity_;
    while (body_length_ + n > capacity) capacity *= 2;
    auto bigger = std::make_unique<uint8_t[]>(capacity);
    std::memcpy(bigger.get(), body_.get(), body_length_);
    body_ = std::move(bigger);
    body_capacity_ = capacity;
  }
  std::memcpy(body_.get() + body_length_, data, n);
  body_length_ += n;
  return true;
}

void WinHttpClient::DecodeText() {
  if (!body_) return;
  const std::string_view bytes(reinterpret_cast<const char*>(body_.get()), body_length_);
  WString text;
  if (StartsWithNoCase(charset_, u"utf-8")) text = Utf8ToWide(bytes);
  else text = AnsiToWide(bytes);
  if (text.empty()) text = AnsiToWide(bytes);
  if (!text.empty()) response_text_ = std::move(text);
  if (auto zero = response_text_.find(u'\0'); zero != WString::npos) response_text_.resize(zero);
}

WinHttpClient::AttemptResult WinHttpClient::Attempt(httplib::ClientImpl& client, const Target& target,
                                                    const std::string& method, TlsCloseWatch& close_watch) {
  httplib::Request req;
  req.method = method;
  req.path = target.path;
  req.headers.emplace("User-Agent", WideToUtf8(user_agent_));
  if (!extra_headers_.empty()) {
    const std::string text = WideToUtf8(extra_headers_);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) {
        RecordError(kErrorWinHttpInvalidHeader);
        continue;
      }
      std::string value = line.substr(colon + 1);
      const size_t start = value.find_first_not_of(' ');
      value.erase(0, start == std::string::npos ? value.size() : start);
      // An empty value is sent as it is ("Content-Type: "), which also keeps
      // the library from adding a default of its own.
      req.headers.emplace(line.substr(0, colon), value);
    }
  }
  if (request_body_) req.body = *request_body_;

  bool got_headers = false;
  // The answer's pace is asked over the receive window, its head included.
  answer_limits_.stall_window_ms = std::max(timeouts_.receive_ms, 0);
  answer_limits_.line_too_long = false;
  answer_limits_.too_slow = false;
  req.response_handler = [&](const httplib::Response& res) {
    got_headers = true;
    std::string head = (res.version.empty() ? std::string("HTTP/1.1") : res.version) + " " +
                       std::to_string(res.status) + " " + res.reason + "\r\n";
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    response_headers_ = Utf8ToWide(head);
    std::vector<WString> groups;
    if (FindRegexGroups(u"charset={[A-Za-z0-9\\-_]+}", response_headers_, &groups) &&
        !groups.empty()) {
      charset_ = groups.front();
    }
    if (FindRegexGroups(u"Content-Length: {[0-9]+}", response_headers_, &groups) &&
        !groups.empty()) {
      content_length_ = std::strtoull(WideToUtf8(groups.front()).c_str(), nullptr, 10);
    }
    status_text_ = Utf8ToWide(std::to_string(res.status));
    if (IsRedirectStatus(res.status) && res.has_header("Location")) {
      // Its notice page is no part of the answer.
      redirect_location_ = res.get_header_value("Location");
      redirect_status_ = res.status;
      return true;
    }
    if (content_length_ > max_body_bytes_) {
      LogFormat("answer of {} announces {} bytes, more than {}")(WideToUtf8(url_), content_length_, max_body_bytes_);
      end_error_ = kErrorWinHttpResponseTooLarge;
      return false;
    }
    return true;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (cancel_.IsCancelled()) return false;
    if (!redirect_location_.empty()) return true;
    ReportProgress(body_length_);
    return AppendBody(data, n);
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  close_watch.Reset();
  bool ok = client.send(req, res, error);
  if (!ok && answer_limits_.head_budget.exceeded()) {
    LogFormat("answer heads of {} larger than {} bytes or {} lines")(WideToUtf8(url_), kMaxResponseHeadBytes,
                                                                     kMaxResponseHeadLines);
    end_error_ = kErrorWinHttpHeaderSizeOverflow;
  } else if (!ok && answer_limits_.line_too_long) {
    LogFormat("answer of {} has a head or chunk line longer than {} bytes")(WideToUtf8(url_), kMaxFramingLineBytes);
    end_error_ = kErrorWinHttpInvalidServerResponse;
  } else if (!ok && answer_limits_.too_slow) {
    LogFormat("answer of {} arrives slower than {} bytes a second")(WideToUtf8(url_), kLowSpeedBytesPerSecond);
  }
  if (ok && target.secure && BodyEndsWithConnection(WideToUtf8(response_headers_)) &&
      !close_watch.close_notify_received()) {
    // The connection's end marked the body's end, and TLS did not confirm it.
    ok = false;
    error = httplib::Error::Read;
  }
  if (!ok && !got_headers && IsSendFailure(error)) {
    LogFormat("send {} failed: {}")(WideToUtf8(url_), httplib::to_string(error));
    return AttemptResult::kSendFailed;
  }
  if (!ok && end_error_ != 0) {
    // The answer broke a rule of ours; its status and headers stay known.
    if (sink_ != nullptr) sink_->Discard();
    body_length_ = 0;
    return AttemptResult::kFailed;
  }
  if (!ok) {
    // No response, or the body broke off: what arrived is not the answer.
    LogFormat("no whole response from {}: {}")(WideToUtf8(url_), httplib::to_string(error));
    RecordError(answer_limits_.too_slow ? kErrorWinHttpTimeout : ReceiveError(error));
    ResetResponse();
    return AttemptResult::kFailed;
  }
  ReportProgress(body_length_);
  return AttemptResult::kDone;
}

namespace {

// Splits `url` as WinHttpCrackUrl does for this client: http or https, a host
// of at most kMaxHostChars, a path (with its query) of at most kMaxPathChars.
bool ParseTarget(const std::string& url, UrlParts* target) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = url.substr(0, scheme_end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") return false;
  target->secure = scheme == "https";
  const size_t host_start = scheme_end + 3;
  size_t path_start = url.find_first_of("/?#", host_start);
  if (path_start == std::string::npos) path_start = url.size();
  const std::string host_port = url.substr(host_start, path_start - host_start);
  std::string host = host_port;
  std::string port;
  if (auto close = host.rfind(']'); !host.empty() && host.front() == '[') {
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  target->port = target->secure ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    target->port = std::atoi(port.c_str());
  }
  std::string path = url.substr(path_start);
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (host.empty() || !CheckedPart(host, WinHttpClient::kMaxHostChars) ||
      !CheckedPart(path, WinHttpClient::kMaxPathChars)) {
    return false;
  }
  target->scheme_host_port = (target->secure ? "https://" : "http://") + host_port;
  target->host = host;
  target->path = path;
  return true;
}

// The URL a Location value names, seen from `base` (scheme://host[:port])
// and `base_path`.
std::string ResolveLocation(const std::string& base, const std::string& base_path, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (location.rfind("//", 0) == 0) return base.substr(0, base.find("//")) + location;
  if (!location.empty() && location.front() == '/') return base + location;
  const std::string dir = base_path.substr(0, base_path.rfind('/') + 1);
  return base + dir + location;
}

}  // namespace

bool WinHttpClient::Send(bool raw, const WString& method) {
  if (url_.empty()) {
    last_error_ = kErrorPathNotFound;
    return false;
  }
  session_open_ = true;

  std::string url = WideToUtf8(url_);
  Target target;
  if (!ParseTarget(url, &target)) {
    LogFormat("unusable url {}")(url);
    return false;
  }

  TlsCloseWatch close_watch;  // outlives the clients' connections
  // A client per host; a redirect to another host makes a new one.
  const auto make_client = [&](const Target& t) -> std::unique_ptr<httplib::ClientImpl> {
    std::unique_ptr<httplib::ClientImpl> client;
    if (t.secure) {
      auto tls = std::make_unique<HeadBoundedHttpsClient>(t.host, t.port, &answer_limits_);
      X509_STORE* store = tls->is_valid() ? NewTrustStore() : nullptr;
      if (store == nullptr) {
        LogFormat("no trust store for {}")(t.scheme_host_port);
        return nullptr;
      }
      tls->set_ca_cert_store(store);  // the client's TLS context takes ownership
      tls->enable_server_certificate_verification(true);
      if (SSL_CTX* ctx = tls->ssl_context()) close_watch.Attach(ctx);
      client = std::move(tls);
    } else {
      client = std::make_unique<HeadBoundedHttpClient>(t.host, t.port, &answer_limits_);
    }
    if (!client->is_valid()) {
      LogFormat("cannot connect to {}")(t.scheme_host_port);
      return nullptr;
    }
    // Redirects are followed here, where their scheme is checked.
    client->set_follow_location(false);
    client->set_decompress(false);
    client->set_connection_timeout(Seconds(timeouts_.connect_ms), Micros(timeouts_.connect_ms));
    client->set_write_timeout(Seconds(timeouts_.send_ms), Micros(timeouts_.send_ms));
    client->set_read_timeout(Seconds(timeouts_.receive_ms), Micros(timeouts_.receive_ms));
    return client;
  };
  std::unique_ptr<httplib::ClientImpl> client = make_client(target);
  if (!client) return false;

  // A cancel also breaks off a request that waits for its answer: a watcher
  // shuts the current client's socket down, the one thing safe from another
  // thread.
  std::mutex watch_mutex;  // also guards swapping `client` after a redirect
  std::condition_variable watch_cv;
  bool send_done = false;
  base::TaskRunner watcher(1);
  // Without a thread for it, a cancel is still seen between attempts.
  if (cancel_.CanBeCancelled() && !watcher.Post("request cancel watch", [&](const base::CancellationToken&) {
        std::unique_lock lock(watch_mutex);
        while (!watch_cv.wait_for(lock, std::chrono::milliseconds(kCancelPollMs), [&] { return send_done; })) {
          // Again at each poll: a stop that finds no connection in use (one
          // still being made, or between attempts) stops nothing.
          if (cancel_.IsCancelled()) client->stop();
        }
      })) {
    LogFormat("request cancel watch not started")();
  }
  struct WatcherStop {
    std::mutex& m;
    std::condition_variable& cv;
    bool& done;
    base::TaskRunner& runner;
    ~WatcherStop() {
      {
        std::lock_guard lock(m);
        done = true;
      }
      cv.notify_all();
      runner.Join();
    }
  } watcher_stop{watch_mutex, watch_cv, send_done, watcher};

  std::string method_text = WideToUtf8(method);
  int redirects = 0;
  for (int attempt = 0; attempt < kMaxAttempts;) {
    if (cancel_.IsCancelled()) break;
    error_in_attempt_ = false;
    const AttemptResult result = Attempt(*client, target, method_text, close_watch);
    if (end_error_ != 0) {
      // Another attempt would break the same rule again.
      last_error_ = end_error_;
      return false;
    }
    if (result == AttemptResult::kDone && !redirect_location_.empty()) {
      const std::string next = ResolveLocation(target.scheme_host_port, target.path, redirect_location_);
      Target next_target;
      const bool allowed = RedirectAllowed(url, next) &&
                           ParseTarget(next, &next_target);
      if (!allowed || ++redirects > kMaxRedirects) {
        LogFormat("redirect of {} to {} not followed")(url, next);
        last_error_ = kErrorWinHttpRedirectFailed;
        ResetResponse();
        return false;
      }
      if (redirect_status_ == 303) {
        method_text = "GET";
        request_body_.reset();
      }
      ResetResponse();
      std::unique_ptr<httplib::ClientImpl> next_client = make_client(next_target);
      if (!next_client) return false;
      {
        std::lock_guard lock(watch_mutex);
        client = std::move(next_client);
      }
      url = next;
      target = next_target;
      continue;  // a redirect is no failed attempt
    }
    if (result == AttemptResult::kDone) {
      // Errors of earlier attempts do not make this answer a failure.
      if (!error_in_attempt_) last_error_ = 0;
      if (!raw) DecodeText();
      return true;
    }
    if (result == AttemptResult::kSendFailed) {
      if (auto proxy = UserProxy()) {
        client->set_proxy(proxy->host, proxy->port);
        if (!proxy->user.empty()) client->set_proxy_basic_auth(proxy->user, proxy->password);
      }
    }
    ++attempt;
  }
  return false;
}

namespace {

// The GET's target, made new at the first byte (an empty answer makes no
// file) and emptied when an attempt's bytes are dropped.
class FileBodySink : public BodySink {
 public:
  explicit FileBodySink(std::optional<std::filesystem::path> host) : host_(std::move(host)) {}
  ~FileBodySink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Write(const char* data, size_t n, uint32_t* error) override {
    if (fd_ < 0) {
      fd_ = host_ ? platform::CreateFreshFile(*host_, O_WRONLY, 0666) : -1;
      if (fd_ < 0) {
        *error = platform::WinErrorFromErrno(host_ ? errno : ENOENT, platform::ErrnoContext::kCreateFile);
        return false;
      }
    }
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd_, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = platform::WinErrorFromErrno(w < 0 ? errno : ENOSPC, platform::ErrnoContext::kWriteFile);
        return false;
      }
      done += static_cast<size_t>(w);
    }
    return true;
  }

  void Discard() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    Remove();
  }

  // Closes the file; false when its last bytes did not reach it.
  bool Close() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

  void Remove() {
    std::error_code ec;
    if (host_) std::filesystem::remove(*host_, ec);
  }

 private:
  std::optional<std::filesystem::path> host_;
  int fd_ = -1;
};

}  // namespace

HttpResult WinHttpGet(const WString& url, const WString& path, ProgressCallback progress,
                      std::optional<WinHttpTimeouts> timeouts, const base::CancellationToken& cancel,
                      std::optional<uint64_t> max_bytes) {
  HttpResult result;
  FileBodySink file(platform::ToHostPath(WStringView(path)));
  WinHttpClient client(url, std::move(progress));
  if (timeouts) client.set_timeouts(*timeouts);
  client.set_cancel_token(cancel);
  client.set_body_sink(&file, max_bytes.value_or(std::numeric_limits<uint64_t>::max()));
  const bool sent = client.Send(true, u"GET");
  result.header = WideToUtf8(client.response_headers());
  result.http_code = std::atoi(WideToUtf8(client.GetStatusText()).c_str());
  result.error_code = static_cast<int32_t>(client.last_error());
  if (!sent && result.error_code != 0) {
    // What the failed request left is no download.
    file.Discard();
    LogFormat("download {} into {} failed: {}")(WideToUtf8(url), WideToUtf8(path), result.error_code);
    return result;
  }
  if (!file.Close()) {
    result.error_code = static_cast<int32_t>(platform::WinErrorFromErrno(errno, platform::ErrnoContext::kWriteFile));
    file.Remove();  // no truncated file
    LogFormat("cannot write download target {}")(WideToUtf8(path));
  }
  return result;
}

HttpResult WinHttpGet(const std::string& url, const WString& path, ProgressCallback progress,
                      std::optional<WinHttpTimeouts> timeouts, const base::CancellationToken& cancel,
                      std::optional<uint64_t> max_bytes) {
  return WinHttpGet(Utf8ToWide(url), path, std::move(progress), timeouts, cancel, max_bytes);
}

void SetPostStallTimeoutForTesting(int32_t ms) { g_post_stall_timeout_ms.store(ms); }

HttpResult WinHttpPost(const std::string& url, const std::string& body,
                       const std::string& content_type, const base::CancellationToken& cancel) {
  WinHttpClient client(Utf8ToWide(url), ProgressCallback());
  // The fallback of the signed requests: the same limits as theirs.
  const int32_t stall_ms = g_post_stall_timeout_ms.load();
  client.set_timeouts(WinHttpTimeouts{0, kPostConnectTimeoutMs, stall_ms, stall_ms});
  client.set_cancel_token(cancel);
  client.set_request_body(body);
  client.set_extra_headers(u"Content-Length: " + Utf8ToWide(std::to_string(body.size())) +
                           u"\r\nContent-Type: " + Utf8ToWide(content_type) +
                           u"\r\nKex-Access-Businessid: " + Utf8ToWide(kBusinessId) +
                           u"\r\n");
  client.Send(false, u"POST");
  HttpResult result;
  result.http_code = std::atoi(WideToUtf8(client.GetStatusText()).c_str());
  result.body = WideToUtf8(client.response_text());
  result.header = WideToUtf8(client.response_headers());
  result.error_code = static_cast<int32_t>(client.last_error());
  return result;
}

}  // namespace web_client

#include "web_client/winhttp_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

// Asio's handler blocks end in fences, which g++ reports (-Wtsan) as not
// modelled by ThreadSanitizer; they are Asio's own, and stay as they are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <openssl/x509v3.h>

#include "base/base64.h"
#include "base/logger.h"
#include "base/text_convert.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/win_error.h"
#include "web_client/endpoints.h"
#include "web_client/find_regex_groups.h"
#include "web_client/tls_trust.h"
#include "web_client/user_proxy.h"

namespace web_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr const char* kBusinessId = "pelrin_client";
std::atomic<int32_t> g_post_stall_timeout_ms{kPostStallTimeoutMs};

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

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `ms` when the caller gave a limit, else `fallback_ms`: every wait has one.
std::chrono::milliseconds LimitMs(int32_t ms, uint32_t fallback_ms) {
  return std::chrono::milliseconds(ms > 0 ? static_cast<int64_t>(ms) : static_cast<int64_t>(fallback_ms));
}

// The TLS set-up of every connection of this back end: peer verification
// against the trust store. Loading the trust store is most of a short
// request's work, so the context is made once and shared; OpenSSL lets any
// thread make connections from a context once it is configured. Made again
// only when the extra CA file is another (a test's backend).
std::shared_ptr<ssl::context> SharedTlsContext() {
  struct Made {
    std::mutex mutex;
    std::shared_ptr<ssl::context> context;  // under mutex
    std::optional<std::string> ca_file;
    std::filesystem::file_time_type ca_file_time;
  };
  static Made made;
  const std::optional<std::string> ca_file = ExtraCaFile();
  std::error_code time_error;
  const auto ca_file_time =
      ca_file ? std::filesystem::last_write_time(*ca_file, time_error) : std::filesystem::file_time_type();
  std::lock_guard lock(made.mutex);
  if (made.context && made.ca_file == ca_file && made.ca_file_time == ca_file_time) return made.context;
  X509_STORE* store = NewTrustStore();
  if (store == nullptr) return nullptr;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  made.context = std::move(context);
  made.ca_file = ca_file;
  made.ca_file_time = ca_file_time;
  return made.context;
}

// A body whose bytes, as the parser frees them from their framing, go
// straight to a function: no copy of a body is kept by the parser. The
// function's false refuses the bytes and fails the parse.
struct PieceBody {
  using value_type = std::function<bool(const char* data, size_t n)>;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& take) : take_(take) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        if (!take_(static_cast<const char*>(buffer.data()), buffer.size())) {
          ec = asio::error::operation_aborted;
          return taken;
        }
        taken += buffer.size();
      }
      ec = {};
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& take_;
  };
};

// Why a connection's operation was broken off before it ended by itself.
enum class Stop { kNone, kCancelled, kDeadline, kTooSlow };

// `Next`'s reads, as a parser makes them over it, each shown to
// `hear(bytes, ec)` as it ends and before the parser sees it (the empty
// read of the stream's end too): an error that `hear` sets ends the read
// with it. Holds references only; lives as long as the reads it serves.
template <class Next, class Hear>
class HeardStream {
 public:
  using executor_type = typename Next::executor_type;

  HeardStream(Next& next, const Hear& hear) : next_(next), hear_(hear) {}
  executor_type get_executor() { return next_.get_executor(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    // A read may fill less than it is given: the first buffer is enough.
    const asio::mutable_buffer into = *asio::buffer_sequence_begin(buffers);
    next_.async_read_some(into, [&hear = hear_, into, handler = std::forward<Handler>(handler)](
                                    error_code ec, size_t n) mutable {
      hear(std::string_view(static_cast<const char*>(into.data()), n), ec);
      std::move(handler)(ec, n);
    });
  }

 private:
  Next& next_;
  const Hear& hear_;
};

// One attempt's connection, plain or TLS, on the requesting thread: each
// operation runs on an io_context of its own, which the thread runs until
// the operation ends; between its steps, and at least every kCancelPollMs,
// the cancel token, the operation's deadline and the answer's pace are
// asked, and the socket is closed when one of them says stop (the operation
// then ends at once). After a stop the connection is of no further use.
class Connection {
 public:
  Connection(base::CancellationToken cancel, std::shared_ptr<ssl::context> tls_context)
      : cancel_(std::move(cancel)), tls_context_(std::move(tls_context)) {}

  Stop stopped() const { return stopped_; }

  error_code Connect(const std::string& host, int port, Clock::time_point deadline) {
    error_code ec;
    tcp::resolver resolver(io_);
    // Name resolution is not timed (WinHttpTimeouts::resolve_ms).
    const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    deadline_ = deadline;
    return Run([&](auto done) {
      asio::async_connect(socket_, endpoints, [done](const error_code& e, const tcp::endpoint&) mutable { done(e, 0); });
    });
  }

  // A TLS handshake with `host` over the connection; the peer's certificate
  // must chain to the trust store and name `host`.
  error_code Handshake(const std::string& host, Clock::time_point deadline) {
    tls_.emplace(socket_, *tls_context_);
    SSL* ssl = tls_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    if (not_an_address) {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
    deadline_ = deadline;
    return Run([&](auto done) {
      tls_->async_handshake(ssl::stream_base::client, [done](const error_code& e) mutable { done(e, 0); });
    });
  }

  // Writes what `serializer` holds, each step making progress within `limit`
  // and the whole done by `until`.
  template <class Serializer>
  error_code Write(Serializer& serializer, std::chrono::milliseconds limit,
                   Clock::time_point until = Clock::time_point::max()) {
    while (!serializer.is_done()) {
      deadline_ = std::min(Clock::now() + limit, until);
      const error_code ec = Run([&](auto done) {
        if (tls_) {
          http::async_write_some(*tls_, serializer, std::move(done));
        } else {
          http::async_write_some(socket_, serializer, std::move(done));
        }
      });
      if (ec) return ec;
    }
    return {};
  }

  // Lets `parser` read its answer from the connection until it has taken
  // something (Beast's http::async_read_some, which hands the end of the
  // stream to the parser whatever is left unparsed). Every piece that
  // arrives, the empty one of the stream's end included, is counted by
  // `pace` and then shown to `hear(bytes, ec)` before the parser sees it; an
  // error `hear` sets ends the read with it. The read stops at `deadline`.
  template <class Hear>
  error_code ReadSome(beast::flat_buffer& buffer, http::basic_parser<false>& parser, LowSpeedWatch& pace,
                      Hear& hear, Clock::time_point deadline) {
    deadline_ = deadline;
    pace_ = &pace;
    const auto heard = [this, &pace, &hear](std::string_view bytes, error_code& ec) {
      if (stopped_ != Stop::kNone) return;
      if (!pace.Arrived(bytes.size())) {
        stopped_ = Stop::kTooSlow;
        ec = asio::error::timed_out;
        return;
      }
      hear(bytes, ec);
    };
    error_code ec;
    if (tls_) {
      HeardStream stream(*tls_, heard);
      ec = Run([&](auto done) { http::async_read_some(stream, buffer, parser, std::move(done)); });
    } else {
      HeardStream stream(socket_, heard);
      ec = Run([&](auto done) { http::async_read_some(stream, buffer, parser, std::move(done)); });
    }
    pace_ = nullptr;
    return ec;
  }

 private:
  // Starts an operation through `start(done)` and runs it to its end.
  template <class Start>
  error_code Run(Start&& start) {
    // Asked before each operation too: a peer that sends a byte at a time
    // ends every read before a poll comes round.
    if (stopped_ == Stop::kNone && cancel_.IsCancelled()) stopped_ = Stop::kCancelled;
    if (stopped_ != Stop::kNone) return asio::error::operation_aborted;
    bool done = false;
    error_code result;
    start([&done, &result](const error_code& ec, size_t) {
      result = ec;
      done = true;
    });
    io_.restart();
    for (;;) {
      io_.run_one_for(std::chrono::milliseconds(WinHttpClient::kCancelPollMs));
      // Asked after every step, the one that ends the operation included:
      // no operation escapes the limits by ending at once.
      if (stopped_ == Stop::kNone) {
        if (cancel_.IsCancelled()) {
          stopped_ = Stop::kCancelled;
        } else if (Clock::now() >= deadline_) {
          stopped_ = Stop::kDeadline;
        } else if (pace_ != nullptr && !pace_->Arrived(0)) {
          stopped_ = Stop::kTooSlow;
        }
        if (stopped_ != Stop::kNone && !done) {
          error_code ignored;
          socket_.close(ignored);  // the operation ends with an error
        }
      }
      if (done) break;
    }
    return stopped_ != Stop::kNone ? error_code(asio::error::operation_aborted) : result;
  }

  base::CancellationToken cancel_;
  std::shared_ptr<ssl::context> tls_context_;
  asio::io_context io_{1};
  tcp::socket socket_{io_};
  std::optional<ssl::stream<tcp::socket&>> tls_;  // once the handshake began
  Stop stopped_ = Stop::kNone;
  Clock::time_point deadline_ = Clock::time_point::max();
  LowSpeedWatch* pace_ = nullptr;  // while an answer is read
};

// How reading an answer ended.
enum class AnswerEnd {
  kDone,
  kStopped,       // Connection::stopped() says why
  kBroken,        // the connection failed or closed before the answer was whole
  kBadFraming,    // the parser refused the answer
  kLineTooLong,   // a line of a head or of the chunked framing past its limit
  kHeadTooLarge,  // the heads went past the request's head budget
  kTooLarge,      // the body went past its limit
  kRefused,       // the body's receiver refused bytes
};

// Reads one connection's answers into parsers, holding them to the
// request's limits: every head counts against the head budget as its bytes
// arrive (the one count of head bytes and lines; Beast's own header limit is
// left open); no line of a head is longer than kMaxFramingLineBytes or ends
// in a bare LF; no piece of a chunked body's framing that the parser waits
// for grows past kMaxFramingLineBytes; and the answer keeps the low-speed
// pace from when the reader is made (the request has gone out), and ends
// by `deadline` when one is given. Beast's own read drives the parser over
// the connection: an answer framed to the close ends whole with it; one
// that the close cuts anywhere else (in its head, its chunked framing or its
// body, whatever the kind of close) was not received, the same as one a
// broken connection cuts. Only bytes that break the framing make a broken
// framing. The read buffer's maximum size bounds what any answer costs in
// memory.
class AnswerReader {
 public:
  AnswerReader(Connection& connection, ResponseHeadBudget& budget, int64_t window_ms,
               Clock::time_point deadline = Clock::time_point::max())
      : connection_(connection), budget_(budget), pace_(window_ms), deadline_(deadline) {
    // Beast reads what the buffer has room for: a read's worth from the
    // start, never a few hundred bytes at a time.
    buffer_.reserve(WinHttpClient::kReadBytes);
  }

  // Feeds `parser` until its head is in (`whole` false) or its whole
  // message; a parser that is done after an interim head is followed by a
  // new one for the next head.
  AnswerEnd Feed(http::basic_parser<false>& parser, bool whole) {
    if (!parser.got_some()) {
      NewHead();
      // What the last head left in the buffer begins this one.
      const auto* data = static_cast<const char*>(buffer_.data().data());
      if (const AnswerEnd end = ScanHead(std::string_view(data, buffer_.size())); end != AnswerEnd::kDone) {
        return end;
      }
      parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    }
    // Sees every piece as it arrives, before the parser does.
    const auto hear = [this, &parser](std::string_view bytes, error_code& ec) {
      if (ec || bytes.empty()) return;
      if (!head_scanned_) {
        switch (ScanHead(bytes)) {
          case AnswerEnd::kDone:
            return;
          case AnswerEnd::kHeadTooLarge:
            ec = http::error::header_limit;
            return;
          case AnswerEnd::kLineTooLong:
            ec = http::error::buffer_overflow;
            return;
          default:
            ec = http::error::bad_line_ending;
            return;
        }
      }
      // The parser asks for more only when it cannot go on with what it
      // holds: in a body, that is a piece of the chunked framing.
      if (parser.is_header_done() && buffer_.size() > kMaxFramingLineBytes) ec = http::error::buffer_overflow;
    };
    for (;;) {
      if (whole ? parser.is_done() : parser.is_header_done()) return AnswerEnd::kDone;
      // The head may use what is left of the budget; the body's framing
      // no more than a read and a framing line.
      const size_t max = parser.is_header_done() ? WinHttpClient::kReadBytes + kMaxFramingLineBytes
                                                 : static_cast<size_t>(budget_.bytes_left()) + WinHttpClient::kReadBytes;
      if (buffer_.size() >= max) return AnswerEnd::kLineTooLong;
      buffer_.max_size(max);
      const error_code ec = connection_.ReadSome(buffer_, parser, pace_, hear, deadline_);
      if (ec) return Ended(ec);
    }
  }

  // The last head fed, as it arrived.
  const std::string& head() const { return head_; }
  // Why the last Feed failed, for the log.
  const error_code& last_error() const { return last_error_; }

 private:
  void NewHead() {
    head_.clear();
    line_bytes_ = 0;
    after_cr_ = false;
    first_line_ = true;
    head_scanned_ = false;
  }

  // Looks at `bytes`, the next ones of the head, up to the head's end
  // (what follows is no part of it), and counts them against the budget.
  AnswerEnd ScanHead(std::string_view bytes) {
    size_t i = 0;
    for (; i < bytes.size() && !head_scanned_; ++i) {
      const char c = bytes[i];
      if (c == '\n') {
        if (!after_cr_) {
          last_error_ = http::error::bad_line_ending;
          return AnswerEnd::kBadFraming;
        }
        head_scanned_ = line_bytes_ == 1 && !first_line_;  // an empty line
        first_line_ = false;
        line_bytes_ = 0;
        after_cr_ = false;
        continue;
      }
      if (++line_bytes_ > kMaxFramingLineBytes) return AnswerEnd::kLineTooLong;
      after_cr_ = c == '\r';
    }
    head_.append(bytes.substr(0, i));
    return budget_.Take(bytes.substr(0, i)) ? AnswerEnd::kDone : AnswerEnd::kHeadTooLarge;
  }

  // Why a read that failed with `ec` ended the answer.
  AnswerEnd Ended(const error_code& ec) {
    last_error_ = ec;
    if (connection_.stopped() != Stop::kNone) return AnswerEnd::kStopped;
    // Closed before any answer came, or before the answer was whole: an
    // orderly close (FIN, close_notify) cuts it as a reset or a TLS close
    // without close_notify does, and the next attempt may get it whole.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return AnswerEnd::kBroken;
    if (ec == http::error::header_limit) return AnswerEnd::kHeadTooLarge;
    if (ec == http::error::body_limit) return AnswerEnd::kTooLarge;
    if (ec == http::error::buffer_overflow) return AnswerEnd::kLineTooLong;
    if (ec.category() == http::make_error_code(http::error::need_more).category()) return AnswerEnd::kBadFraming;
    if (ec == asio::error::operation_aborted) return AnswerEnd::kRefused;  // the body's receiver
    return AnswerEnd::kBroken;  // the connection failed, a TLS close without close_notify too
  }

  Connection& connection_;
  ResponseHeadBudget& budget_;
  LowSpeedWatch pace_;
  const Clock::time_point deadline_;
  beast::flat_buffer buffer_;
  std::string head_;
  error_code last_error_;
  // Where the head's lines have been looked at: the current line's length
  // ('\r' included), whether it ends in '\r', and whether the head's empty
  // line was seen.
  size_t line_bytes_ = 0;
  bool after_cr_ = false;
  bool first_line_ = true;
  bool head_scanned_ = false;
};

// The parts of a URL that a request needs.
struct UrlParts {
  std::string scheme_host_port;  // for locations and the log
  std::string host_port;         // as the URL gives them: the Host field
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
  sink_buffered_ = 0;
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
    // Gathered into large pieces: one write each, whatever size the reads
    // had.
    if (!sink_buffer_) sink_buffer_ = std::make_unique<char[]>(kSinkWriteBytes);
    while (n > 0) {
      if (sink_buffered_ == kSinkWriteBytes && !FlushSink()) return false;
      const size_t take = std::min(n, kSinkWriteBytes - sink_buffered_);
      std::memcpy(sink_buffer_.get() + sink_buffered_, data, take);
      sink_buffered_ += take;
      body_length_ += take;
      data += take;
      n -= take;
    }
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

bool WinHttpClient::FlushSink() {
  if (sink_ == nullptr || sink_buffered_ == 0) return true;
  uint32_t error = 0;
  if (!sink_->Write(sink_buffer_.get(), sink_buffered_, &error)) {
    end_error_ = error;
    return false;
  }
  sink_buffered_ = 0;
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

bool WinHttpClient::TakeHead(int status, const std::string& head, std::optional<uint64_t> length,
                             const std::optional<std::string>& location) {
  response_headers_ = Utf8ToWide(head);
  std::vector<WString> groups;
  if (FindRegexGroups(u"charset={[A-Za-z0-9\\-_]+}", response_headers_, &groups) && !groups.empty()) {
    charset_ = groups.front();
  }
  content_length_ = length.value_or(0);
  status_text_ = Utf8ToWide(std::to_string(status));
  if (IsRedirectStatus(status) && location) {
    // Its notice page is no part of the answer.
    redirect_location_ = *location;
    redirect_status_ = status;
    return true;
  }
  if (content_length_ > max_body_bytes_) {
    LogFormat("answer of {} announces {} bytes, more than {}")(WideToUtf8(url_), content_length_, max_body_bytes_);
    end_error_ = kErrorWinHttpResponseTooLarge;
    return false;
  }
  return true;
}

namespace {

// The request as it goes out: `target` in origin form, or in absolute form
// to a proxy; Host, the user agent, no compression asked, the connection
// closed after the answer; then `extra_headers` ("Name: value\r\n" lines, a
// value sent as given, even empty), and the body with its length. False in
// `*bad_header` when a line of `extra_headers` is no header.
http::request<http::string_body> BuildRequest(const std::string& method, const std::string& target,
                                              const std::string& host_port, const std::string& user_agent,
                                              const std::string& extra_headers,
                                              const std::optional<std::string>& body, bool* bad_header) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  req.set(http::field::host, host_port);
  req.set(http::field::user_agent, user_agent);
  req.set(http::field::accept, "*/*");
  req.set(http::field::connection, "close");
  *bad_header = false;
  size_t pos = 0;
  while (pos < extra_headers.size()) {
    size_t end = extra_headers.find("\r\n", pos);
    if (end == std::string::npos) end = extra_headers.size();
    const std::string line = extra_headers.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      *bad_header = true;
      continue;
    }
    std::string value = line.substr(colon + 1);
    const size_t start = value.find_first_not_of(' ');
    value.erase(0, start == std::string::npos ? value.size() : start);
    req.set(line.substr(0, colon), value);
  }
  if (body) {
    req.body() = *body;
    req.content_length(body->size());
  }
  return req;
}

// "host:port" for a CONNECT, an IPv6 address in brackets.
std::string Authority(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

WinHttpClient::AttemptResult WinHttpClient::Attempt(const Target& target, const std::string& method) {
  const std::string url = WideToUtf8(url_);
  const NetworkLimits limits = GetNetworkLimits();
  const auto connect_limit = LimitMs(timeouts_.connect_ms, limits.connect_ms);
  const auto send_limit = LimitMs(timeouts_.send_ms, limits.stall_ms);
  // The answer's pace is asked over the receive window, its head included.
  const int64_t window_ms = LimitMs(timeouts_.receive_ms, limits.stall_ms).count();
  const std::optional<ProxyServer> proxy = use_proxy_ ? UserProxy() : std::nullopt;

  std::shared_ptr<ssl::context> tls_context;
  if (target.secure && !(tls_context = SharedTlsContext())) {
    LogFormat("no trust store for {}")(target.scheme_host_port);
    return AttemptResult::kSendFailed;
  }
  Connection connection(cancel_, tls_context);
  // A failure before the request goes out is one of sending: the server
  // never saw it. A set-up that ran out of its time (the connect limit, or
  // a step of writing CONNECT that made no progress) timed out, as WinHTTP
  // says of a connection it could not make in time; any other failure
  // records nothing.
  const auto send_failed = [&](const char* step, const error_code& ec) {
    if (connection.stopped() == Stop::kCancelled) {
      RecordError(kErrorWinHttpConnectionError);
      return AttemptResult::kFailed;
    }
    if (connection.stopped() == Stop::kDeadline) RecordError(kErrorWinHttpTimeout);
    LogFormat("send {} failed ({}): {}")(url, step, ec.message());
    return AttemptResult::kSendFailed;
  };
  const Clock::time_point connect_deadline = Clock::now() + connect_limit;
  error_code ec = proxy ? connection.Connect(proxy->host, proxy->port, connect_deadline)
                        : connection.Connect(target.host, target.port, connect_deadline);
  if (ec) return send_failed(proxy ? "proxy connect" : "connect", ec);
  const std::string proxy_authorization =
      proxy && !proxy->user.empty() ? "Basic " + base::Base64Encode(proxy->user + ":" + proxy->password) : "";
  if (proxy && target.secure) {
    // A tunnel through the proxy; TLS runs end to end inside it.
    const std::string authority = Authority(target.host, target.port);
    http::request<http::empty_body> tunnel(http::verb::connect, authority, 11);
    tunnel.set(http::field::host, authority);
    if (!proxy_authorization.empty()) tunnel.set(http::field::proxy_authorization, proxy_authorization);
    http::request_serializer<http::empty_body> tunnel_request(tunnel);
    // The tunnel is part of the connection: its request and answer are
    // held to the connect limit, however the proxy paces them.
    ec = connection.Write(tunnel_request, send_limit, connect_deadline);
    if (ec) return send_failed("proxy tunnel", ec);
    AnswerReader tunnel_reader(connection, head_budget_, window_ms, connect_deadline);
    http::response_parser<http::empty_body> tunnel_answer;
    tunnel_answer.skip(true);  // a tunnel's answer has no body
    const AnswerEnd end = tunnel_reader.Feed(tunnel_answer, true);
    if (end != AnswerEnd::kDone || tunnel_answer.get().result_int() / 100 != 2) {
      LogFormat("proxy {}:{} opened no tunnel to {}")(proxy->host, proxy->port, target.scheme_host_port);
      // An answer that breaks the framing or the head budget would do so
      // again: the request ends with it, as with the server's own answer.
      if (end == AnswerEnd::kBadFraming || end == AnswerEnd::kLineTooLong || end == AnswerEnd::kHeadTooLarge) {
        LogFormat("the proxy's answer breaks HTTP framing or its limits: {}")(tunnel_reader.last_error().message());
        end_error_ = end == AnswerEnd::kHeadTooLarge ? kErrorWinHttpHeaderSizeOverflow
                                                     : kErrorWinHttpInvalidServerResponse;
        return AttemptResult::kFailed;
      }
      if (connection.stopped() == Stop::kCancelled) return send_failed("proxy tunnel", ec);
      // No whole answer from the proxy: the attempt failed as one whose
      // answer did not arrive (a refusal records nothing).
      if (end == AnswerEnd::kStopped) RecordError(kErrorWinHttpTimeout);
      if (end == AnswerEnd::kBroken) RecordError(kErrorWinHttpConnectionError);
      return AttemptResult::kSendFailed;
    }
  }
  if (target.secure) {
    ec = connection.Handshake(target.host, connect_deadline);
    if (ec) return send_failed("TLS handshake", ec);
  }

  bool bad_header = false;
  http::request<http::string_body> req =
      BuildRequest(method, proxy && !target.secure ? target.scheme_host_port + target.path : target.path,
                   target.host_port, WideToUtf8(user_agent_), WideToUtf8(extra_headers_), request_body_, &bad_header);
  if (bad_header) RecordError(kErrorWinHttpInvalidHeader);
  if (proxy && !target.secure && !proxy_authorization.empty()) {
    req.set(http::field::proxy_authorization, proxy_authorization);
  }
  // What broke the attempt off; another attempt may fare better.
  const auto failed = [&](uint32_t code, const std::string& why) {
    LogFormat("no whole response from {}: {}")(url, why);
    RecordError(code);
    ResetResponse();
    return AttemptResult::kFailed;
  };
  // What broke a rule of ours: the request ends with it, the answer's
  // status and headers stay known.
  const auto refused = [&](uint32_t code) {
    if (end_error_ == 0) end_error_ = code;
    if (sink_ != nullptr) sink_->Discard();
    body_length_ = 0;
    sink_buffered_ = 0;
    return AttemptResult::kFailed;
  };
  http::request_serializer<http::string_body> request(req);
  ec = connection.Write(request, send_limit);
  if (ec) {
    if (connection.stopped() == Stop::kDeadline) return failed(kErrorWinHttpTimeout, "the request could not be sent");
    return failed(kErrorWinHttpConnectionError, "sending the request: " + ec.message());
  }

  AnswerReader reader(connection, head_budget_, window_ms);
  const auto answer_failed = [&](AnswerEnd end) {
    switch (end) {
      case AnswerEnd::kStopped:
        if (connection.stopped() == Stop::kTooSlow) {
          LogFormat("answer of {} arrives slower than {} bytes a second")(url, kLowSpeedBytesPerSecond);
          return failed(kErrorWinHttpTimeout, "too slow");
        }
        return failed(kErrorWinHttpConnectionError, "cancelled");
      case AnswerEnd::kLineTooLong:
        LogFormat("answer of {} has a head or chunk line longer than {} bytes")(url, kMaxFramingLineBytes);
        return refused(kErrorWinHttpInvalidServerResponse);
      case AnswerEnd::kBadFraming:
        LogFormat("answer of {} breaks HTTP framing: {}")(url, reader.last_error().message());
        return refused(kErrorWinHttpInvalidServerResponse);
      case AnswerEnd::kHeadTooLarge:
        LogFormat("answer heads of {} larger than {} bytes or {} lines")(url, kMaxResponseHeadBytes,
                                                                         kMaxResponseHeadLines);
        return refused(kErrorWinHttpHeaderSizeOverflow);
      case AnswerEnd::kTooLarge:
        LogFormat("answer of {} is larger than {} bytes")(url, max_body_bytes_);
        return refused(kErrorWinHttpResponseTooLarge);
      case AnswerEnd::kRefused:
        return refused(kErrorWinHttpResponseTooLarge);  // end_error_ names the reason
      case AnswerEnd::kBroken:
      case AnswerEnd::kDone:
        break;
    }
    return failed(kErrorWinHttpConnectionError, reader.last_error() ? reader.last_error().message() : "cut short");
  };

  // Interim (1xx) answers come before the answer, each with a head of its
  // own and no body.
  std::optional<http::response_parser<PieceBody>> parser;
  AnswerEnd end = AnswerEnd::kDone;
  do {
    parser.emplace();
    parser->body_limit(max_body_bytes_);
    end = reader.Feed(*parser, false);
  } while (end == AnswerEnd::kDone && parser->get().result_int() / 100 == 1);
  // An announced length past the limit is known once the head is in.
  if (end != AnswerEnd::kDone && !(end == AnswerEnd::kTooLarge && parser->is_header_done())) {
    return answer_failed(end);
  }
  const auto location = parser->get().find(http::field::location);
  const boost::optional<uint64_t> length = parser->content_length();
  if (!TakeHead(parser->get().result_int(), reader.head(), length ? std::optional<uint64_t>(*length) : std::nullopt,
                location == parser->get().end() ? std::nullopt : std::optional<std::string>(location->value()))) {
    return refused(end_error_);
  }
  if (!redirect_location_.empty()) return AttemptResult::kDone;
  parser->get().body() = [this](const char* data, size_t n) {
    ReportProgress(body_length_);
    return AppendBody(data, n);
  };
  end = reader.Feed(*parser, true);
  if (end != AnswerEnd::kDone) return answer_failed(end);
  if (!FlushSink()) return refused(end_error_);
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
  target->host_port = host_port;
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

  std::string method_text = WideToUtf8(method);
  long redirects = 0;
  for (int attempt = 0; attempt < kMaxAttempts;) {
    if (cancel_.IsCancelled()) break;
    error_in_attempt_ = false;
    const AttemptResult result = Attempt(target, method_text);
    if (end_error_ != 0) {
      // Another attempt would break the same rule again.
      last_error_ = end_error_;
      return false;
    }
    if (result == AttemptResult::kDone && !redirect_location_.empty()) {
      const std::string next = ResolveLocation(target.scheme_host_port, target.path, redirect_location_);
      Target next_target;
      const bool allowed = RedirectAllowed(url, next) && ParseTarget(next, &next_target);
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
    if (result == AttemptResult::kSendFailed && !use_proxy_ && UserProxy()) {
      use_proxy_ = true;
      LogFormat("{} goes through the user's proxy from now on")(url);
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

#pragma once
// The second HTTP back end, used when a libcurl request has failed: one
// blocking request per client on the calling thread, up to 3 attempts,
// falling back on the user's proxy when a send fails, text bodies decoded by
// the charset the response names, download progress as a percentage. Built on
// Boost.Beast's HTTP/1 parser and serializer over Boost.Asio and OpenSSL (a
// stack independent of libcurl: its own parser, its own TLS set-up) and
// keeping WinHTTP's conventions: Windows error codes, UTF-16 texts, status
// 404 when no status arrived. TLS peers and host names are always verified
// against the trust store (tls_trust.h). Only http and https are spoken;
// redirects are followed by the client itself, never from https to plain
// http or to another scheme, at most kMaxRedirects of them.
//
// One parser reads the answer's framing, and it is strict: a line that does
// not end in CRLF, a malformed head or chunk, or a line of a head or of a
// chunked body's framing longer than kMaxFramingLineBytes ends the request
// with kErrorWinHttpInvalidServerResponse, and so does a proxy's answer to
// CONNECT that breaks them. Answer heads past the head budget (1xx heads and
// those of redirects and earlier attempts included) end it with
// kErrorWinHttpHeaderSizeOverflow, a body past its cap with
// kErrorWinHttpResponseTooLarge; none of these makes a further attempt. An
// answer that the connection's end cuts short (within its head, its chunked
// framing or its body; by FIN, close_notify, a TLS close without
// close_notify or a reset alike) was not received: the attempt fails with
// kErrorWinHttpConnectionError and the next one is made. An answer framed
// to the close ends whole with it (over TLS, with close_notify). The connect
// limit bounds the connection's whole set-up: the TCP connection, a proxy's
// tunnel (CONNECT written, each step of it also within the send limit, and
// its answer read) and the TLS handshake, inside the tunnel too. A set-up
// not done within it (a server or proxy slower than that, or silent: one
// that never answers CONNECT, or answers it and then says nothing) fails
// the attempt with kErrorWinHttpTimeout; a proxy that closes before its
// answer to CONNECT is whole fails it with kErrorWinHttpConnectionError;
// any other failure of the set-up (a refused connection, a proxy's answer
// to CONNECT other than 2xx, a close or reset during the TLS handshake, a
// certificate refused) records no error. Each is a failed send (the user's
// proxy is tried next).
// An answer slower than the low-speed limit over the receive timeout,
// counted from when the request went out and its head included, fails its
// attempt with kErrorWinHttpTimeout within the window and one poll
// (network_limits.h); every read counts for that rule, one that ends at once
// with nothing included.
//
// A client serves one request on one thread; different clients may run at
// the same time (their TLS connections share one context made once per
// process). The progress callback runs on the requesting thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "platform/wide.h"
#include "web_client/http_result.h"
#include "web_client/network_limits.h"

namespace web_client {

// Windows error codes this back end records.
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorWinHttpTimeout = 12002;
inline constexpr uint32_t kErrorWinHttpInternalError = 12004;
inline constexpr uint32_t kErrorWinHttpConnectionError = 12030;
// The answer breaks HTTP/1's framing: a bare LF, a malformed head or chunk,
// a line of a head or of the chunked framing past kMaxFramingLineBytes.
inline constexpr uint32_t kErrorWinHttpInvalidServerResponse = 12152;
inline constexpr uint32_t kErrorWinHttpInvalidHeader = 12153;
inline constexpr uint32_t kErrorWinHttpRedirectFailed = 12156;
// The answer heads are larger than the head budget (network_limits.h).
inline constexpr uint32_t kErrorWinHttpHeaderSizeOverflow = 12182;
// The answer is larger than its receiver takes.
inline constexpr uint32_t kErrorWinHttpResponseTooLarge = 12184;

// Limits of each attempt; 0 (or less) for the last three: the network
// limits' (network_limits.h).
struct WinHttpTimeouts {
  int32_t resolve_ms = 0;      // 0: no limit (name resolution is not timed here)
  int32_t connect_ms = 60000;  // the whole connection set-up: TCP, a proxy's tunnel, TLS
  int32_t send_ms = 30000;     // each step of writing the request
  int32_t receive_ms = 30000;  // the answer's low-speed window
};

using ProgressCallback = std::function<void(double percent)>;

// Where a body goes when it is not kept in memory; runs on the requesting
// thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Stores `n` more bytes; false, with a Windows error code in `*error`,
  // when they cannot be stored (the request then ends).
  virtual bool Write(const char* data, size_t n, uint32_t* error) = 0;
  // Forgets what was stored: the attempt failed or the answer was a redirect.
  virtual void Discard() = 0;
};

class WinHttpClient {
 public:
  WinHttpClient(WString url, ProgressCallback progress);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Runs the request with up to kMaxAttempts attempts. `raw`: keep the body
  // as bytes only; otherwise also decode it into response_text(). `method`:
  // u"GET" or u"POST". True when an attempt got a whole response; a later
  // successful attempt clears errors of the earlier ones.
  bool Send(bool raw, const WString& method);

  // The status code as text, "404" when none was received.
  WString GetStatusText() const;
  // Calls the progress callback with bytes * 100 / content length; true when
  // it was called (a callback is set and the length is known).
  bool ReportProgress(uint64_t bytes);

  void set_request_body(std::string body) { request_body_ = std::move(body); }
  void set_extra_headers(WString headers) { extra_headers_ = std::move(headers); }
  void set_timeouts(const WinHttpTimeouts& t) { timeouts_ = t; }
  // Once `cancel` is cancelled the transfer breaks off (within about
  // kCancelPollMs) and no further attempt starts.
  void set_cancel_token(base::CancellationToken cancel) { cancel_ = std::move(cancel); }
  // The body goes to `sink` (which must outlive Send) instead of memory,
  // and may be at most `max_body_bytes`; an answer that announces or sends
  // more ends the request with kErrorWinHttpResponseTooLarge.
  void set_body_sink(BodySink* sink, uint64_t max_body_bytes) {
    sink_ = sink;
    max_body_bytes_ = max_body_bytes;
  }

  const WString& response_headers() const { return response_headers_; }
  const WString& response_text() const { return response_text_; }
  const WString& charset() const { return charset_; }
  const uint8_t* response_body() const { return body_.get(); }
  size_t response_body_length() const { return body_length_; }
  uint64_t content_length() const { return content_length_; }
  uint32_t last_error() const { return last_error_; }
  const WString& user_agent() const { return user_agent_; }

  static constexpr int kMaxAttempts = 3;
  // How often a request looks at its cancel flag while it waits.
  static constexpr int64_t kCancelPollMs = 50;
  static constexpr size_t kInitialBodyBufferBytes = 10240;
  static constexpr size_t kMaxHostChars = 259;
  static constexpr size_t kMaxPathChars = 1299;
  // Bytes asked of the connection by one read, and written to a sink at
  // once: few system calls per body, whatever its size.
  static constexpr size_t kReadBytes = 64 * 1024;
  static constexpr size_t kSinkWriteBytes = 256 * 1024;

 private:
  struct Target;
  enum class AttemptResult { kDone, kSendFailed, kFailed };

  AttemptResult Attempt(const Target& target, const std::string& method);
  // Takes the final answer's head; false when the answer ends the request
  // (the reason in end_error_).
  bool TakeHead(int status, const std::string& head, std::optional<uint64_t> length,
                const std::optional<std::string>& location);
  // False when the bytes cannot be kept (the reason in end_error_).
  bool AppendBody(const char* data, size_t n);
  // Hands what AppendBody holds back to the sink; false as AppendBody.
  bool FlushSink();
  void ResetResponse();
  void DecodeText();
  void RecordError(uint32_t code);

  bool session_open_ = false;
  WString url_;
  WString response_headers_;
  WString response_text_;
  WString charset_ = u"utf-8";
  std::unique_ptr<uint8_t[]> body_;
  size_t body_capacity_ = 0;
  size_t body_length_ = 0;
  ProgressCallback progress_;
  uint64_t content_length_ = 0;
  std::optional<std::string> request_body_;
  WString extra_headers_;
  uint32_t last_error_ = 0;
  bool error_in_attempt_ = false;
  WString status_text_;
  WString user_agent_ = u"kivoral_install";
  WinHttpTimeouts timeouts_;
  base::CancellationToken cancel_;
  BodySink* sink_ = nullptr;
  uint64_t max_body_bytes_ = kMaxAnswerBytes;
  // Set when the answer broke a rule that another attempt would break
  // again (too large, not storable): the request ends with it.
  uint32_t end_error_ = 0;
  // The heads of every answer of this request, its redirects and attempts.
  ResponseHeadBudget head_budget_;
  // Set once a send failed: the later attempts go through the user's proxy.
  bool use_proxy_ = false;
  // Body bytes held for the sink until kSinkWriteBytes of them are there.
  std::unique_ptr<char[]> sink_buffer_;
  size_t sink_buffered_ = 0;
  std::string redirect_location_;  // of the last answer, when it was a redirect
  int redirect_status_ = 0;
};

// GET of `url` into the file `path` (a Windows path) when the body is not
// empty; the body goes to the file as it arrives (kSinkWriteBytes at a
// time), never whole into memory. The
// file is made new (a link at `path` is replaced, never followed). `body`
// stays empty. A target that cannot be written, and a body larger than
// `max_bytes` (when given), are failures (error_code set, no partial file).
// `cancel`: see WinHttpClient::set_cancel_token; a cancelled GET writes no
// file.
HttpResult WinHttpGet(const std::string& url, const WString& path, ProgressCallback progress = {},
                      std::optional<WinHttpTimeouts> timeouts = std::nullopt,
                      const base::CancellationToken& cancel = {},
                      std::optional<uint64_t> max_bytes = std::nullopt);
HttpResult WinHttpGet(const WString& url, const WString& path, ProgressCallback progress = {},
                      std::optional<WinHttpTimeouts> timeouts = std::nullopt,
                      const base::CancellationToken& cancel = {},
                      std::optional<uint64_t> max_bytes = std::nullopt);

// POST of `body` with only Content-Length, Content-Type and the business id;
// the answer decoded as text into `body`. At most kPostConnectTimeoutMs to
// connect; each send and read must make progress within
// kPostStallTimeoutMs (tests shorten it; any thread). `cancel`: see
// WinHttpClient::set_cancel_token.
inline constexpr int32_t kPostConnectTimeoutMs = 10000;
inline constexpr int32_t kPostStallTimeoutMs = 30000;
void SetPostStallTimeoutForTesting(int32_t ms);
HttpResult WinHttpPost(const std::string& url, const std::string& body,
                       const std::string& content_type, const base::CancellationToken& cancel = {});

}  // namespace web_client

#pragma once
// The installer's main HTTP client: one blocking request per call on the
// calling thread through libcurl's easy interface. Any thread may call any of
// these at the same time; nothing throws; failures come back in HttpResult.
// TLS peers and host names are always verified (system store plus the extra
// CA of the endpoint settings). Every request has the limits of
// network_limits.h (connect, low speed) and speaks only http and https,
// redirects included (never from https down to http); an answer cut short
// (closed before its announced length, or TLS closed without close_notify)
// is a failure. Answer heads beyond the head budget (network_limits.h) end
// a request with CURLE_RECV_ERROR; a redirect from https to plain http
// anywhere along the chain with CURLE_UNSUPPORTED_PROTOCOL.
// libcurl's global initialisation must have run.
//
// Cancelling: Post, SignedPost, DownloadToFile and UploadFile take a token; once it is
// cancelled the request ends with CURLE_ABORTED_BY_CALLBACK within about
// kCancelCheckIntervalMs, whether it is resolving, connecting, sending or
// waiting for bytes (libcurl asks its transfer-info callback at least that
// often). A cancelled request is a failure like any other: logged, and a
// download's file removed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "base/cancellation.h"
#include "platform/wide.h"
#include "web_client/http_result.h"

struct curl_slist;
typedef void CURL;

namespace web_client::curl {

// Owns a libcurl header list; the list lives exactly as long as the holder.
using SlistHolder = std::unique_ptr<curl_slist, std::function<void(curl_slist*)>>;

// POST of `body` with the caller's header list (may be null; the caller keeps
// owning it). Redirects are followed. A connect timeout of 0 leaves the
// default connect limit, a total timeout of 0 none beyond the stall limit;
// an empty proxy is not set. An answer larger than kMaxAnswerBytes is a
// failure (CURLE_FILESIZE_EXCEEDED, empty body). Writes the backend trace.
HttpResult Post(const std::string& url, curl_slist* headers, const std::string& body,
                uint32_t connect_timeout_ms, uint32_t total_timeout_ms, const std::string& proxy,
                const base::CancellationToken& cancel = {});

// How long a cancelled request may still run at most: libcurl calls its
// transfer-info callback about once a second while nothing moves.
inline constexpr uint32_t kCancelCheckIntervalMs = 1000;

// The same for a handle a caller sets up itself: once `cancel` is cancelled
// the transfer on `handle` ends with CURLE_ABORTED_BY_CALLBACK. Nothing is
// set for a token that can never be cancelled. `cancel` must outlive the
// transfer.
void ApplyCurlCancellation(CURL* handle, const base::CancellationToken& cancel);

// A transfer slower than kLowSpeedBytesPerSecond over this long is aborted
// (every request of this client); tests shorten it. Any thread.
inline constexpr long kStallTimeoutSeconds = 30;
void SetStallTimeoutForTesting(long seconds);

// POST with the signed Kex-Access-* headers; at most kSignedPostConnectMs to
// connect.
inline constexpr uint32_t kSignedPostConnectMs = 10000;
HttpResult SignedPost(const std::string& url, const std::string& body,
                      const base::CancellationToken& cancel = {});

// POST with only the business id and device id; no Content-Type header at
// all; 3000 ms to connect and in total.
HttpResult PostWithGuid(const std::string& url, const std::string& body);

// GET of `url` into the file `path` (a Windows path), made new (whatever
// lies there, a planted link included, is replaced, never written through);
// redirects are followed (at most kMaxDownloadRedirects). When the target
// cannot be opened, error_code is its errno and nothing is requested. When
// the transfer fails or the answer is an HTTP error, the file is removed.
// A body larger than `max_bytes` (when given), announced or sent, fails
// with CURLE_FILESIZE_EXCEEDED, no more than `max_bytes` having been
// written. `body` stays empty.
HttpResult DownloadToFile(const std::string& url, const WString& path, uint32_t total_timeout_ms,
                          const base::CancellationToken& cancel = {},
                          std::optional<uint64_t> max_bytes = std::nullopt);
inline constexpr long kMaxDownloadRedirects = 5;
// True for a result of this client that failed for the answer's size.
[[nodiscard]] bool RefusedForSize(const HttpResult& result);

// Multipart POST of the whole file `path` (a Windows path) as the part
// "file" named "data". The file is opened once, as
// platform::OpenExistingNoLinkOnTheWay opens it (no link followed anywhere
// below its drive's folder, nothing but a regular file), may hold at most
// `max_bytes`, and is sent from that descriptor: the bytes it held at the
// open, whatever happens to its path meanwhile (a file that shrinks under
// the upload ends it with CURLE_ABORTED_BY_CALLBACK). A file that cannot be
// opened is not sent: error_code is its errno (ELOOP for a link on the way
// or at the end, EINVAL for a FIFO or any other non-regular file, EFBIG for
// one over `max_bytes`), decided before any request. The server's answer is
// read and dropped; `body` stays empty.
HttpResult UploadFile(const std::string& url, const WString& path, uint64_t max_bytes,
                      const base::CancellationToken& cancel = {});

// The signed header list for `body` (fresh timestamp and nonce).
SlistHolder MakeAuthHeadList(std::string_view body);
// One "name: value" entry per map entry, in map order.
SlistHolder MakeCurlSlist(const std::map<std::string, std::string>& headers);
// One "name: value" entry per pair, in the order given (for peers that read
// the headers in a fixed order).
SlistHolder MakeOrderedCurlSlist(const std::vector<std::pair<std::string, std::string>>& headers);

// Lower-case MD5 hex of body, timestamp, key and nonce joined.
[[nodiscard]] std::string MakeSignature(std::string_view body, std::string_view key, uint64_t timestamp_ms,
                                        uint32_t nonce);

// The signing recipe, the one place that knows it: the headers
// "Kex-Access-Nonce", "Kex-Access-Timestamp", "Kex-Access-Signature" and
// "Kex-Access-Guid" of a request with `body`, in that order, signed with
// `key` at `timestamp_ms` with `nonce`.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> SigningHeaders(std::string_view body,
                                                                             std::string_view key,
                                                                             uint64_t timestamp_ms,
                                                                             uint32_t nonce);

// The request as a curl command line, for the trace only (not escaped).
std::string MakeCurlCommandText(const std::string& url, const curl_slist* headers,
                                const std::string& body);

// Writes request and response to the log when the backend trace is switched
// on (read once per process from DEV_enable_backend_debug).
void WriteBackendTrace(const std::string& request, const std::string& response);

// Wall-clock milliseconds since 1970-01-01 UTC, and a fresh nonce from 0 to
// 32767 (a seeded generator per thread).
uint64_t NowMs();
uint32_t NewNonce();

}  // namespace web_client::curl

#include "web_client/curl_request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <strings.h>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "base/logger.h"
#include "common/log/adapted_log.h"
#include "base/md5.h"
#include "base/text_convert.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "base/device_id.h"
#include "web_client/backend_trace_switch.h"
#include "web_client/endpoints.h"
#include "web_client/network_limits.h"
#include "web_client/tls_trust.h"

namespace web_client::curl {
namespace {

constexpr const char* kBusinessId = "pelrin_client";
constexpr uint32_t kGuidPostTimeoutMs = 3000;
constexpr uint32_t kMaxNonce = 32767;
// Receive buffer of downloads: fewer, larger reads and file writes than
// libcurl's 16 KiB default.
constexpr long kDownloadBufferBytes = 256 * 1024;

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// Keeps an answer in memory up to kMaxAnswerBytes; past that the transfer
// ends (CURLE_WRITE_ERROR, which Post reports as CURLE_FILESIZE_EXCEEDED).
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  if (result->body.size() + size * count > kMaxAnswerBytes) return 0;
  result->body.append(data, size * count);
  return size * count;
}

// The heads of a request's answers, kept in its result within the head
// budget; past it the transfer ends (CURLE_WRITE_ERROR).
struct HeadSink {
  explicit HeadSink(HttpResult* r) : result(r) {}
  HttpResult* result;
  ResponseHeadBudget budget;
};

size_t AppendHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeadSink*>(user);
  const std::string_view line(data, size * count);
  if (!sink->budget.Take(line)) return 0;
  sink->result->header.append(line);
  return line.size();
}

// A download's file, which takes at most `max_bytes`; past that the
// transfer ends (CURLE_WRITE_ERROR).
struct FileSink {
  FILE* file = nullptr;
  uint64_t max_bytes = 0;
  uint64_t written = 0;
  bool too_large = false;
};

size_t WriteFile(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const size_t n = size * count;
  if (sink->written + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->written += n;
  return std::fwrite(data, 1, n, sink->file);
}

size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl's transfer-info callback: a non-zero answer aborts the transfer.
int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::CancellationToken*>(user)->IsCancelled() ? 1 : 0;
}

}  // namespace

void ApplyCurlCancellation(CURL* h, const base::CancellationToken& cancel) {
  if (!cancel.CanBeCancelled()) return;
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<base::CancellationToken*>(&cancel));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

namespace {

SlistHolder HoldSlist(curl_slist* list) {
  return SlistHolder(list, [](curl_slist* l) { curl_slist_free_all(l); });
}

// Appends "name: value" to the list held by `holder`.
void Append(SlistHolder& holder, const std::string& line) {
  curl_slist* head = curl_slist_append(holder.get(), line.c_str());
  if (head != nullptr) {
    holder.release();
    holder.reset(head);
  }
}

// libcurl takes a TLS connection that ends without close_notify for the end
// of a body that runs until the connection closes; such a body may have
// been cut short, so it is a partial transfer.
int32_t CheckBodyEnd(CURL* h, CURLcode code, const std::string& header, const TlsCloseWatch& close_watch) {
  if (code != CURLE_OK) return code;
  const char* scheme = nullptr;
  curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
  if (scheme == nullptr || strcasecmp(scheme, "https") != 0) return code;
  if (!BodyEndsWithConnection(header) || close_watch.close_notify_received()) return code;
  return CURLE_PARTIAL_FILE;
}

// libcurl's result with the causes only this client knows named as libcurl
// names its own: a head over the budget as libcurl's own head limit ends
// (CURLE_RECV_ERROR), a hop refused for leaving https as a redirect to a
// refused scheme (CURLE_UNSUPPORTED_PROTOCOL).
CURLcode Named(CURLcode code, const HeadSink& head, const CurlHttpsHold& hold) {
  if (head.budget.exceeded()) {
    LogFormat("answer heads larger than {} bytes or {} lines")(kMaxResponseHeadBytes, kMaxResponseHeadLines);
    return CURLE_RECV_ERROR;
  }
  if (hold.refused()) {
    LogFormat("redirect from https to plain http refused")();
    return CURLE_UNSUPPORTED_PROTOCOL;
  }
  return code;
}

long ResponseCode(CURL* h) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

}  // namespace

void SetStallTimeoutForTesting(long seconds) {
  NetworkLimits limits = GetNetworkLimits();
  limits.stall_ms = static_cast<uint32_t>(seconds * 1000);
  SetNetworkLimitsForTesting(limits);
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

uint32_t NewNonce() {
  // Seeded once per thread: the same nonces must not repeat run after run.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, kMaxNonce)(engine);
}

std::string MakeSignature(std::string_view body, std::string_view key, uint64_t timestamp_ms,
                          uint32_t nonce) {
  std::string joined;
  joined.reserve(body.size() + key.size() + 32);
  joined.append(body);
  joined += std::to_string(timestamp_ms);
  joined.append(key);
  joined += std::to_string(nonce);
  std::string hex = Md5Hex(joined.data(), static_cast<int32_t>(joined.size()));
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return hex;
}

std::vector<std::pair<std::string, std::string>> SigningHeaders(std::string_view body, std::string_view key,
                                                                uint64_t timestamp_ms, uint32_t nonce) {
  return {
      {"Kex-Access-Nonce", std::to_string(nonce)},
      {"Kex-Access-Timestamp", std::to_string(timestamp_ms)},
      {"Kex-Access-Signature", MakeSignature(body, key, timestamp_ms, nonce)},
      {"Kex-Access-Guid", base::DeviceId()},
  };
}

SlistHolder MakeAuthHeadList(std::string_view body) {
  SlistHolder list = HoldSlist(nullptr);
  Append(list, "Content-Type: application/json");
  Append(list, "Content-Length: " + std::to_string(body.size()));
  Append(list, std::string("Kex-Access-Businessid: ") + kBusinessId);
  for (const auto& [name, value] : SigningHeaders(body, RequestSigningKey(), NowMs(), NewNonce())) {
    Append(list, name + ": " + value);
  }
  return list;
}

SlistHolder MakeCurlSlist(const std::map<std::string, std::string>& headers) {
  SlistHolder list = HoldSlist(nullptr);
  for (const auto& [name, value] : headers) Append(list, name + ": " + value);
  return list;
}

SlistHolder MakeOrderedCurlSlist(const std::vector<std::pair<std::string, std::string>>& headers) {
  SlistHolder list = HoldSlist(nullptr);
  for (const auto& [name, value] : headers) Append(list, name + ": " + value);
  return list;
}

std::string MakeCurlCommandText(const std::string& url, const curl_slist* headers,
                                const std::string& body) {
  std::string joined;
  for (const curl_slist* it = headers; it != nullptr; it = it->next) {
    joined += "-H \"";
    joined += it->data;
    joined += "\" ";
  }
  return "curl -X POST " + joined + " -d '" + body + "' " + url;
}

void WriteBackendTrace(const std::string& request, const std::string& response) {
  if (!BackendTraceEnabled()) return;
  const std::string text = "[BackendReportLog]request:" + request + ",\nresponse:" + response;
  WriteToLogImpl("{}", text);
}

HttpResult Post(const std::string& url, curl_slist* headers, const std::string& body,
                uint32_t connect_timeout_ms, uint32_t total_timeout_ms, const std::string& proxy,
                const base::CancellationToken& cancel) {
  const std::string command = MakeCurlCommandText(url, headers, body);
  HttpResult result;
  EasyHandle h(curl_easy_init());
  if (!h) {
    result.error_code = CURLE_FAILED_INIT;
    LogFormat("curl_easy_init failed for {}")(url);
    return result;
  }
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  CurlHttpsHold hold;
  ApplyCurlProtocols(h.get(), url, hold);
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  ApplyCurlRedirectLimit(h.get());
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &result);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
  HeadSink head(&result);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &AppendHeader);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  TlsCloseWatch close_watch;
  ApplyCurlTrust(h.get(), &close_watch);
  if (!proxy.empty()) curl_easy_setopt(h.get(), CURLOPT_PROXY, proxy.c_str());
  // A caller's connect timeout replaces the default limit; the stall limit
  // holds for every request.
  ApplyCurlNetworkLimits(h.get(), connect_timeout_ms);
  if (total_timeout_ms != 0) {
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_ms));
  }
  ApplyCurlCancellation(h.get(), cancel);
  result.error_code =
      CheckBodyEnd(h.get(), Named(curl_easy_perform(h.get()), head, hold), result.header, close_watch);
  result.http_code = static_cast<int32_t>(ResponseCode(h.get()));
  if (result.error_code == CURLE_WRITE_ERROR) {
    // The head's refusals are named above: the body outgrew the cap.
    result.error_code = CURLE_FILESIZE_EXCEEDED;
  }
  if (result.error_code == CURLE_FILESIZE_EXCEEDED) result.body.clear();
  if (result.error_code != CURLE_OK) {
    LogFormat("post {} failed: {} {}")(url, result.error_code,
                                       curl_easy_strerror(static_cast<CURLcode>(result.error_code)));
  }
  h.reset();
  WriteBackendTrace(command, HttpResultToJson(result));
  return result;
}

HttpResult SignedPost(const std::string& url, const std::string& body, const base::CancellationToken& cancel) {
  SlistHolder list = MakeAuthHeadList(body);
  return Post(url, list.get(), body, kSignedPostConnectMs, 0, std::string(), cancel);
}

HttpResult PostWithGuid(const std::string& url, const std::string& body) {
  SlistHolder list = HoldSlist(nullptr);
  // A header with nothing after the colon makes libcurl send no Content-Type
  // at all, not even its own default.
  Append(list, "Content-Type: ");
  Append(list, "Content-Length: " + std::to_string(body.size()));
  Append(list, std::string("Kex-Access-Businessid: ") + kBusinessId);
  Append(list, "Kex-Access-Guid: " + base::DeviceId());
  return Post(url, list.get(), body, kGuidPostTimeoutMs, kGuidPostTimeoutMs, std::string());
}

HttpResult DownloadToFile(const std::string& url, const WString& path, uint32_t total_timeout_ms,
                          const base::CancellationToken& cancel, std::optional<uint64_t> max_bytes) {
  HttpResult result;
  const auto host_path = platform::ToHostPath(WStringView(path));
  if (!host_path) {
    result.error_code = ENOENT;
    LogFormat("download target {} is not on any drive")(WideToUtf8(path));
    return result;
  }
  // Made new, so that a link planted at the target is replaced, not written through.
  const int fd = platform::CreateFreshFile(*host_path, O_WRONLY, 0666);
  FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) ::close(fd);
    result.error_code = errno;
    LogFormat("cannot open download target {}: errno {}")(WideToUtf8(path), result.error_code);
    return result;
  }
  EasyHandle h(curl_easy_init());
  TlsCloseWatch close_watch;
  CurlHttpsHold hold;
  HeadSink head(&result);
  FileSink sink{file, max_bytes.value_or(std::numeric_limits<uint64_t>::max())};
  if (!h) {
    result.error_code = CURLE_FAILED_INIT;
  } else {
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    ApplyCurlProtocols(h.get(), url, hold);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &WriteFile);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    if (max_bytes) {
      // An answer that announces more is refused before its first byte.
      curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*max_bytes));
    }
    curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, kDownloadBufferBytes);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &AppendHeader);
    // Without following, a redirect would leave its notice page as the file.
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, kMaxDownloadRedirects);
    ApplyCurlTrust(h.get(), &close_watch);
    ApplyCurlNetworkLimits(h.get());
    if (total_timeout_ms != 0) {
      curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_ms));
    }
    ApplyCurlCancellation(h.get(), cancel);
    CURLcode code = Named(curl_easy_perform(h.get()), head, hold);
    if (code == CURLE_WRITE_ERROR && sink.too_large) code = CURLE_FILESIZE_EXCEEDED;
    result.error_code = CheckBodyEnd(h.get(), code, result.header, close_watch);
  }
  if (result.error_code == CURLE_FILESIZE_EXCEEDED) {
    LogFormat("download {} is larger than {} bytes")(url, sink.max_bytes);
  }
  if (std::fclose(file) != 0 && result.error_code == CURLE_OK) {
    result.error_code = CURLE_WRITE_ERROR;  // the last buffered bytes did not reach the disk
  }
  if (h) result.http_code = static_cast<int32_t>(ResponseCode(h.get()));
  h.reset();
  if (result.error_code != CURLE_OK || result.http_code >= 400) {
    // Callers must never find a partial file or an error page as the content.
    std::error_code ec;
    std::filesystem::remove(*host_path, ec);
    LogFormat("download {} failed: error {} http {}")(url, result.error_code, result.http_code);
  }
  return result;
}

bool RefusedForSize(const HttpResult& result) { return result.error_code == CURLE_FILESIZE_EXCEEDED; }

namespace {

// The file an upload sends, read from the descriptor it was opened as:
// exactly `size` bytes (its size at the open), whatever is done to its path
// meanwhile. A file that shrinks under the upload ends it (the request
// would otherwise claim bytes it cannot send); one that grows sends only
// what it held.
struct UploadSource {
  int fd = -1;
  curl_off_t size = 0;
  curl_off_t offset = 0;
  ~UploadSource() {
    if (fd >= 0) ::close(fd);
  }
};

size_t ReadUploadSource(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  const auto left = static_cast<size_t>(source->size - source->offset);
  const size_t wanted = std::min(size * count, left);
  if (wanted == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(source->fd, buffer, wanted, source->offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CURL_READFUNC_ABORT;
    source->offset += n;
    return static_cast<size_t>(n);
  }
}

int SeekUploadSource(void* user, curl_off_t offset, int origin) {
  auto* source = static_cast<UploadSource*>(user);
  const curl_off_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? source->offset : source->size;
  if (base + offset < 0 || base + offset > source->size) return CURL_SEEKFUNC_FAIL;
  source->offset = base + offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace

HttpResult UploadFile(const std::string& url, const WString& path, uint64_t max_bytes,
                      const base::CancellationToken& cancel) {
  HttpResult result;
  UploadSource source;
  // Opened once, no link followed on the whole way below the drive, and
  // sent from that descriptor: a check of the path followed by a read of it
  // would read whatever the path leads to by then.
  source.fd = platform::OpenExistingNoLinkOnTheWay(WStringView(path), O_RDONLY);
  struct stat st {};
  int refused = source.fd < 0 || ::fstat(source.fd, &st) != 0 ? errno : 0;
  if (refused == 0 && static_cast<uint64_t>(st.st_size) > max_bytes) refused = EFBIG;
  if (refused != 0) {
    result.error_code = refused;
    LogFormat("cannot read upload file {} (at most {} bytes): errno {}")(WideToUtf8(path), max_bytes,
                                                                           result.error_code);
    return result;
  }
  source.size = static_cast<curl_off_t>(st.st_size);
  EasyHandle h(curl_easy_init());
  if (!h) {
    result.error_code = CURLE_FAILED_INIT;
    return result;
  }
  curl_mime* form = curl_mime_init(h.get());
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_data_cb(part, source.size, &ReadUploadSource, &SeekUploadSource, nullptr, &source);
  curl_mime_filename(part, "data");

  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  CurlHttpsHold hold;
  ApplyCurlProtocols(h.get(), url, hold);
  curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, form);
  TlsCloseWatch close_watch;
  ApplyCurlTrust(h.get(), &close_watch);
  ApplyCurlNetworkLimits(h.get());
  ApplyCurlCancellation(h.get(), cancel);
  HeadSink head(&result);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &AppendHeader);
  // libcurl's default sink is standard output; the answer is not ours to print.
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &DropBody);
  result.error_code =
      CheckBodyEnd(h.get(), Named(curl_easy_perform(h.get()), head, hold), result.header, close_watch);
  result.http_code = static_cast<int32_t>(ResponseCode(h.get()));
  h.reset();
  curl_mime_free(form);
  if (result.error_code != CURLE_OK) {
    LogFormat("upload to {} failed: {}")(url, result.error_code);
  }
  return result;
}

}  // namespace web_client::curl

#include "web_client/head_bounded_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace web_client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMicrosPerMs = 1000;

int64_t TimeoutMs(time_t seconds, time_t micros) {
  return static_cast<int64_t>(seconds) * kMsPerSecond + static_cast<int64_t>(micros) / kMicrosPerMs;
}

// Waits until `sock` has `events` or `deadline` passes; false then.
bool WaitUntil(int sock, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{sock, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void Address(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// The library's TLS stream, which its client does not hand out: reads and
// writes wait for the socket within the client's timeouts, and a TLS record
// that carries no data (a session ticket, say) is read past within the same
// wait.
class TlsStream final : public httplib::Stream {
 public:
  TlsStream(int sock, SSL* ssl, int64_t read_timeout_ms, int64_t write_timeout_ms)
      : sock_(sock), ssl_(ssl), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {
    // Without this, a read that meets such a record would block on the
    // socket beyond the timeout.
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
  }

  bool is_readable() const override {
    return SSL_pending(ssl_) > 0 || WaitUntil(sock_, POLLIN, Deadline(read_timeout_ms_));
  }
  bool is_writable() const override { return WaitUntil(sock_, POLLOUT, Deadline(write_timeout_ms_)); }

  ssize_t read(char* ptr, size_t size) override {
    const auto deadline = Deadline(read_timeout_ms_);
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
      if (SSL_pending(ssl_) <= 0 && !WaitUntil(sock_, POLLIN, deadline)) return -1;
      const int n = SSL_read(ssl_, ptr, want);
      if (n > 0) return n;
      if (!Again(n)) return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Deadline(write_timeout_ms_);
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
      if (!WaitUntil(sock_, POLLOUT, deadline)) return -1;
      const int n = SSL_write(ssl_, ptr, want);
      if (n > 0) return n;
      if (!Again(n)) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static Clock::time_point Deadline(int64_t timeout_ms) { return Clock::now() + std::chrono::milliseconds(timeout_ms); }

  // Whether the call that returned `rc` only has to be made again.
  bool Again(int rc) const {
    const int error = SSL_get_error(ssl_, rc);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
           (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EINTR));
  }

  int sock_;
  SSL* ssl_;
  int64_t read_timeout_ms_;
  int64_t write_timeout_ms_;
};

// Passes an answer to the library while holding it to the request's
// limits (head_bounded_client.h). It follows the answer's framing as the
// library reads it: the head line by line, an interim (1xx) answer's head
// followed by another; then, when the first Transfer-Encoding header says
// "chunked" (the library's own test), the chunk-size lines, each chunk's
// data counted off by its size, the line after it, and the trailer up to
// its empty line. The library reads no further than the framing asks, so
// each read it makes falls where this stream expects it.
class GuardedAnswerStream final : public httplib::Stream {
 public:
  GuardedAnswerStream(httplib::Stream& inner, AnswerLimits& limits)
      : inner_(inner), limits_(limits), pace_(limits.stall_window_ms) {}

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }

  ssize_t read(char* ptr, size_t size) override {
    const ssize_t n = inner_.read(ptr, size);
    if (n <= 0) return n;
    if (limits_.stall_window_ms > 0 && !pace_.Arrived(static_cast<uint64_t>(n))) {
      limits_.too_slow = true;
      return -1;
    }
    return Follow(ptr, static_cast<size_t>(n)) ? n : -1;
  }

  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return inner_.socket(); }

 private:
  enum class Part { kHead, kChunkSize, kChunkData, kChunkEnd, kTrailer, kRest };

  // Moves along the framing over these bytes; false when they break a limit.
  bool Follow(const char* data, size_t n) {
    for (size_t i = 0; i < n && part_ != Part::kRest; ++i) {
      if (part_ == Part::kChunkData) {
        const uint64_t take = std::min<uint64_t>(chunk_left_, n - i);
        chunk_left_ -= take;
        i += take - 1;
        if (chunk_left_ == 0) part_ = Part::kChunkEnd;
        continue;
      }
      const char c = data[i];
      if ((part_ == Part::kHead || part_ == Part::kTrailer) && !limits_.head_budget.Take(std::string_view(&c, 1))) {
        return false;
      }
      if (c != '\n') {
        if (line_.size() >= kMaxFramingLineBytes) {
          limits_.line_too_long = true;
          return false;
        }
        line_ += c;
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      EndLine();
      line_.clear();
    }
    return true;
  }

  void EndLine() {
    switch (part_) {
      case Part::kHead:
        EndHeadLine();
        return;
      case Part::kChunkSize: {
        // As the library reads it; a size it cannot read ends its reading.
        char* end = nullptr;
        const unsigned long size = std::strtoul(line_.c_str(), &end, 16);
        if (end == line_.c_str() || size == ULONG_MAX) {
          part_ = Part::kRest;
        } else if (size == 0) {
          part_ = Part::kTrailer;
        } else {
          chunk_left_ = size;
          part_ = Part::kChunkData;
        }
        return;
      }
      case Part::kChunkEnd:
        part_ = Part::kChunkSize;
        return;
      case Part::kTrailer:
        if (line_.empty()) part_ = Part::kRest;
        return;
      case Part::kChunkData:
      case Part::kRest:
        return;
    }
  }

  void EndHeadLine() {
    if (status_line_) {
      // "HTTP/1.1 100 Continue": an interim answer, another head follows.
      const size_t space = line_.find(' ');
      interim_ = space != std::string::npos && space + 1 < line_.size() && line_[space + 1] == '1';
      status_line_ = false;
      chunked_.reset();
      return;
    }
    if (line_.empty()) {
      if (interim_) {
        status_line_ = true;
      } else {
        part_ = chunked_.value_or(false) ? Part::kChunkSize : Part::kRest;
      }
      return;
    }
    const size_t colon = line_.find(':');
    if (chunked_ || colon == std::string::npos || !EqualNoCase(line_.substr(0, colon), "Transfer-Encoding")) return;
    const size_t first = line_.find_first_not_of(" \t", colon + 1);
    const size_t last = line_.find_last_not_of(" \t");
    chunked_ = first != std::string::npos && EqualNoCase(line_.substr(first, last + 1 - first), "chunked");
  }

  static bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }

  httplib::Stream& inner_;
  AnswerLimits& limits_;
  LowSpeedWatch pace_;
  Part part_ = Part::kHead;
  std::string line_;  // the line being read, without its '\n'
  bool status_line_ = true;
  bool interim_ = false;
  std::optional<bool> chunked_;  // set by the final head's first Transfer-Encoding
  uint64_t chunk_left_ = 0;
};

}  // namespace

bool HeadBoundedHttpClient::process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) {
  return httplib::detail::process_client_socket(
      socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
      [&](httplib::Stream& strm) {
        GuardedAnswerStream guarded(strm, *limits_);
        return callback(guarded);
      });
}

bool HeadBoundedHttpsClient::process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) {
  if (socket.ssl == nullptr) return false;
  TlsStream tls(socket.sock, socket.ssl, TimeoutMs(read_timeout_sec_, read_timeout_usec_),
                TimeoutMs(write_timeout_sec_, write_timeout_usec_));
  GuardedAnswerStream guarded(tls, *limits_);
  return callback(guarded);
}

}  // namespace web_client

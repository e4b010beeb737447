#include "web_client/head_bounded_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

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

// Lets the head of an answer through against the budget, then the body
// unchanged. The head ends at its empty line, unless it was an interim
// (1xx) answer's: the final answer's head follows, and counts as well.
class HeadCountingStream final : public httplib::Stream {
 public:
  HeadCountingStream(httplib::Stream& inner, ResponseHeadBudget& budget) : inner_(inner), budget_(budget) {}

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }

  ssize_t read(char* ptr, size_t size) override {
    const ssize_t n = inner_.read(ptr, size);
    if (n <= 0 || head_done_) return n;
    const size_t head = HeadPart(ptr, static_cast<size_t>(n));
    if (!budget_.Take(std::string_view(ptr, head))) return -1;
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return inner_.socket(); }

 private:
  // How many of these bytes belong to the head; notes where it ends.
  size_t HeadPart(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      if (c != '\n') {
        if (c == '\r') continue;
        if (status_line_ && status_start_.size() < kStatusStartChars) status_start_ += c;
        ++line_chars_;
        continue;
      }
      if (status_line_) {
        // "HTTP/1.1 100 Continue": an interim answer, another head follows.
        const size_t space = status_start_.find(' ');
        interim_ = space != std::string::npos && space + 1 < status_start_.size() && status_start_[space + 1] == '1';
        status_line_ = false;
        status_start_.clear();
      } else if (line_chars_ == 0) {
        if (!interim_) {
          head_done_ = true;
          return i + 1;
        }
        status_line_ = true;
      }
      line_chars_ = 0;
    }
    return n;
  }

  // Enough of a status line for its code ("HTTP/1.1 100").
  static constexpr size_t kStatusStartChars = 16;

  httplib::Stream& inner_;
  ResponseHeadBudget& budget_;
  bool head_done_ = false;
  bool status_line_ = true;
  bool interim_ = false;
  std::string status_start_;
  size_t line_chars_ = 0;
};

}  // namespace

bool HeadBoundedHttpClient::process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) {
  return httplib::detail::process_client_socket(
      socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
      [&](httplib::Stream& strm) {
        HeadCountingStream counted(strm, *budget_);
        return callback(counted);
      });
}

bool HeadBoundedHttpsClient::process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) {
  if (socket.ssl == nullptr) return false;
  TlsStream tls(socket.sock, socket.ssl, TimeoutMs(read_timeout_sec_, read_timeout_usec_),
                TimeoutMs(write_timeout_sec_, write_timeout_usec_));
  HeadCountingStream counted(tls, *budget_);
  return callback(counted);
}

}  // namespace web_client

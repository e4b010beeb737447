#include "test_backend/endless_head_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

#include "platform/signal_dispositions.h"
#include "test_backend/loopback_listener.h"

namespace test_backend {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the peer lasts before the stop flag is looked at.
constexpr int kPollMs = 100;
// How long the request (and before it a TLS handshake) may take to arrive
// before it is answered anyway.
constexpr auto kRequestWait = std::chrono::seconds(5);
constexpr auto kHandshakeWait = std::chrono::seconds(10);
constexpr uint64_t kLinesPerPiece = 64;
constexpr size_t kFillerPieceBytes = 4096;
constexpr std::string_view kStatusStart = "HTTP/1.1 200 ";

// Waits for `events` on `fd` until `deadline` or `stopping`; false then.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  while (!stopping.load() && Clock::now() < deadline) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, kPollMs);
    if (n > 0) return true;
  }
  return false;
}

bool CarriesSignature(std::string request) {
  std::transform(request.begin(), request.end(), request.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return request.find("\nkex-access-signature:") != std::string::npos;
}

std::string HeaderLines(uint64_t index) {
  std::string out;
  for (uint64_t line = index * kLinesPerPiece; line < (index + 1) * kLinesPerPiece; ++line) {
    out += "X-Filler-" + std::to_string(line) + ": endless head line\r\n";
  }
  return out;
}

SSL_CTX* Context(void* context) { return static_cast<SSL_CTX*>(context); }

}  // namespace

// One accepted connection, plain or TLS, non-blocking: each call waits for
// the socket within its deadline and the server's stop.
class EndlessHeadServer::Connection {
 public:
  Connection(int fd, SSL_CTX* tls, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      if (ssl_ != nullptr && SSL_set_fd(ssl_, fd) != 1) {
        SSL_free(ssl_);
        ssl_ = nullptr;
      }
      if (ssl_ != nullptr) SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      tls_failed_ = ssl_ == nullptr;
    }
  }
  ~Connection() {
    // Gone without a close_notify unless End() sent one.
    SSL_free(ssl_);
    ERR_clear_error();
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake (none for plain HTTP); false when it failed or did
  // not end in time.
  bool Open() {
    if (tls_failed_) return false;
    if (ssl_ == nullptr) return true;
    const auto deadline = Clock::now() + kHandshakeWait;
    for (;;) {
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!WaitForTls(rc, deadline)) return false;
    }
  }

  // Bytes read into `buf`; 0 when the client closed, -1 on failure or when
  // nothing came before `deadline`.
  ssize_t Read(char* buf, size_t size, Clock::time_point deadline) {
    for (;;) {
      if (ssl_ != nullptr) {
        const int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n > 0) return n;
        if (!WaitForTls(n, deadline)) return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        continue;
      }
      const ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EINTR) return -1;
      if (!WaitFor(fd_, POLLIN, deadline, stopping_)) return -1;
    }
  }

  // Bytes of `data` sent, at least one; -1 when the client is gone (`*gone`
  // then set) or nothing could go before `deadline`.
  ssize_t Write(const char* data, size_t size, Clock::time_point deadline, bool* gone) {
    for (;;) {
      if (ssl_ != nullptr) {
        const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (n > 0) return n;
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) {
          *gone = errno == EPIPE || errno == ECONNRESET;
          return -1;
        }
        if (!WaitForTls(n, deadline)) return -1;
        continue;
      }
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) return n;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
        *gone = true;
        return -1;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return -1;
      if (!WaitFor(fd_, POLLOUT, deadline, stopping_)) return -1;
    }
  }

  // Reads and drops what the client sends until it ends the connection,
  // `deadline` or the server's stop.
  void DropUntilTheClientEnds(Clock::time_point deadline) {
    char buf[4096];
    while (Read(buf, sizeof buf, deadline) > 0) {
    }
  }

  // The answer is over, the connection ends as `close` says once it goes.
  void End(Close close, Clock::time_point deadline) {
    if (close == Close::kOrderly && ssl_ != nullptr) (void)SSL_shutdown(ssl_);
    if (close != Close::kReset) return;
    // A reset drops what is still queued to go: the answer's bytes are
    // let out first (or the wait runs out).
    int queued = 0;
    while (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline && !stopping_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const linger drop{1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  }

 private:
  // After a TLS call returned `rc`: waits for what it needs; false when it
  // failed, or the wait ran out.
  bool WaitForTls(int rc, Clock::time_point deadline) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return WaitFor(fd_, POLLIN, deadline, stopping_);
      case SSL_ERROR_WANT_WRITE:
        return WaitFor(fd_, POLLOUT, deadline, stopping_);
      default:
        return false;
    }
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  SSL* ssl_ = nullptr;
  bool tls_failed_ = false;
};

EndlessHeadServer::~EndlessHeadServer() { Stop(); }

bool EndlessHeadServer::Start() { return Listen(); }

bool EndlessHeadServer::StartTls(const std::filesystem::path& state_dir) {
  platform::IgnoreBrokenPipeSignal();
  SSL_CTX* context = NewLoopbackTlsContext("endless head server", state_dir, &ca_file_);
  if (context == nullptr) return false;
  tls_context_ = context;
  return Listen();
}

bool EndlessHeadServer::Listen() {
  listener_ = ListenOnLoopback("endless head server", &port_);
  if (listener_ < 0) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void EndlessHeadServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> answering;
  {
    std::lock_guard lock(answering_mutex_);
    answering.swap(answering_);
  }
  for (std::thread& t : answering) t.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  SSL_CTX_free(Context(tls_context_));
  tls_context_ = nullptr;
}

std::string EndlessHeadServer::Url(const std::string& path) const {
  return (tls_context_ != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

void EndlessHeadServer::Serve() {
  while (!stopping_.load()) {
    if (!WaitFor(listener_, POLLIN, Clock::now() + std::chrono::milliseconds(kPollMs), stopping_)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(answering_mutex_);
    answering_.emplace_back([this, fd] {
      Connection connection(fd, Context(tls_context_), stopping_);
      if (connection.Open()) Respond(connection);
    });
  }
}

std::string EndlessHeadServer::Piece(uint64_t index) const {
  switch (answer_) {
    case Answer::kHeaderLines:
      return index == 0 ? "HTTP/1.1 200 OK\r\n" : HeaderLines(index - 1);
    case Answer::kLongStatusLine:
      if (index > 0) return {};
      return std::string(kStatusStart) + std::string(status_line_bytes_ - std::min(status_line_bytes_, kStatusStart.size() + 2), 'x') +
             "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    case Answer::kEndlessChunkSize:
      if (index == 0) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1";
      return std::string(kFillerPieceBytes, '0');
    case Answer::kEndlessChunkExtension:
      if (index == 0) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;name=";
      return std::string(kFillerPieceBytes, 'e');
    case Answer::kWholeChunked:
      if (index > 0) return {};
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChunKed\r\nConnection: close\r\n\r\n"
             "6;name=value\r\nchunke\r\n"
             "D\r\nd body, whole\r\n"
             "0\r\n\r\n";
    case Answer::kBareLfHeadThenEndlessChunkSize:
      if (index == 0) return "HTTP/1.1 200 OK\r\n\nTransfer-Encoding: chunked\r\n\r\n0";
      return std::string(kFillerPieceBytes, '0');
    case Answer::kBareLfHeadThenEndlessChunkExtension:
      if (index == 0) return "HTTP/1.1 200 OK\r\n\nTransfer-Encoding: chunked\r\n\r\n1;name=";
      return std::string(kFillerPieceBytes, 'e');
    case Answer::kTwoTransferEncodings:
      if (index == 0) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\nTransfer-Encoding: chunked\r\n\r\n0";
      return std::string(kFillerPieceBytes, '0');
    case Answer::kBareLfThenHeaderLines:
      return index == 0 ? "HTTP/1.1 200 OK\r\n\n" : HeaderLines(index - 1);
    case Answer::kPercentEncodedChunked:
      if (index == 0) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: %63hunked\r\n\r\n0";
      return std::string(kFillerPieceBytes, '0');
    case Answer::kTrickledBody:
      if (index == 0) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTrickledBodyBytes) +
               "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
      }
      return index == 1 ? std::string(kTrickledBodyBytes, 't') : std::string();
    case Answer::kRedirectLoop:
      if (index > 0) return {};
      return std::string("HTTP/1.1 302 Found\r\nLocation: ") + kRedirectLoopPath +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Answer::kEndlessInterimAnswers:
      return "HTTP/1.1 100 Continue\r\n\r\n";
    case Answer::kCutHead:
      return index == 0 ? "HTTP/1.1 200 OK\r\nContent-Le" : std::string();
    case Answer::kCutChunkSize:
      return index == 0 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1" : std::string();
    case Answer::kCutBody:
      if (index > 0) return {};
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCutBodyBytes) +
             "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(kCutBodyBytes / 2, 'c');
    case Answer::kBadStatusLine:
      return index == 0 ? "HTTP/1.1 2x0 OK\r\n\r\n" : std::string();
    case Answer::kBadHeaderLine:
      return index == 0 ? "HTTP/1.1 200 OK\r\nContent-Length 2\r\n\r\nok" : std::string();
    case Answer::kBadChunkSize:
      return index == 0 ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" : std::string();
    case Answer::kNoAnswer:
      return std::string();
    case Answer::kTunnelThenSilence:
      return index == 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : std::string();
    case Answer::kCutChunkCrlf:
    case Answer::kCutChunkedBody: {
      if (index > 0) return {};
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", kCutBodyBytes / 2);
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size_line +
             std::string(kCutBodyBytes / 2, 'c') + (answer_ == Answer::kCutChunkCrlf ? "\r" : "\r\n");
    }
  }
  return {};
}

bool EndlessHeadServer::Trickles(uint64_t index) const {
  return byte_interval_.count() > 0 && (answer_ != Answer::kTrickledBody || index > 0);
}

bool EndlessHeadServer::Send(Connection& connection, const std::string& data, bool trickle, Clock::time_point deadline,
                             bool* gone) {
  const size_t step = trickle ? 1 : data.size();
  for (size_t sent = 0; sent < data.size();) {
    if (bytes_sent_.load() >= max_bytes_) return false;
    if (trickle && sent > 0) {
      // The pause between two bytes; a client that hangs up meanwhile
      // shows on the next send.
      const auto next = Clock::now() + byte_interval_;
      while (!stopping_.load() && Clock::now() < next) {
        std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(kPollMs)));
      }
    }
    if (stopping_.load() || Clock::now() >= deadline) return false;
    const ssize_t n = connection.Write(data.data() + sent, std::min(step, data.size() - sent), deadline, gone);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
    bytes_sent_ += static_cast<uint64_t>(n);
  }
  return true;
}

void EndlessHeadServer::Respond(Connection& connection) {
  // Only whether the request is signed matters; it is read whole (its
  // body passed over) so that the client is not cut off while it still
  // sends, and so that no unread byte turns the close after a whole answer
  // into a reset, which may take the answer's end with it.
  std::string request;
  size_t head_end = std::string::npos;
  uint64_t body_left = 0;
  const auto request_deadline = Clock::now() + kRequestWait;
  while (head_end == std::string::npos || body_left > 0) {
    char buf[4096];
    const ssize_t n = connection.Read(buf, sizeof buf, request_deadline);
    if (n <= 0) break;
    if (head_end != std::string::npos) {
      body_left -= std::min<uint64_t>(body_left, static_cast<uint64_t>(n));
      continue;
    }
    request.append(buf, static_cast<size_t>(n));
    if ((head_end = request.find("\r\n\r\n")) != std::string::npos) {
      const uint64_t body_bytes = RequestContentLength(request.substr(0, head_end));
      const uint64_t body_read = request.size() - (head_end + 4);
      body_left = body_bytes - std::min(body_bytes, body_read);
      request.resize(head_end + 4);
    }
  }
  if (close_signed_ && CarriesSignature(request)) return;
  ++answers_;
  const auto deadline = Clock::now() + kMaxDuration;
  bool gone = false;
  for (uint64_t index = 0;; ++index) {
    const std::string piece = Piece(index);
    if (piece.empty()) {
      if (answer_ == Answer::kNoAnswer || answer_ == Answer::kTunnelThenSilence) {
        connection.DropUntilTheClientEnds(deadline);
      } else {
        connection.End(close_, deadline);
      }
      break;
    }
    if (!Send(connection, piece, Trickles(index), deadline, &gone)) break;
  }
  if (gone) ++cut_by_client_;
}

}  // namespace test_backend

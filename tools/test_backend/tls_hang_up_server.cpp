#include "test_backend/tls_hang_up_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/signal_dispositions.h"
#include "test_backend/loopback_listener.h"

namespace test_backend {
namespace {

// How long one wait for a connection lasts before the stop flag is looked at.
constexpr int kPollMs = 100;
// A client that stalls its handshake (or its request) is dropped after this
// long.
constexpr int kHandshakeTimeoutSeconds = 10;
constexpr int kRequestWaitMs = kHandshakeTimeoutSeconds * 1000;
// The receive buffer asked for while a request is to meet the close as it
// arrives: far below what a client's body of some MiB needs.
constexpr int kSmallReceiveBufferBytes = 4096;
// A request read whole is given up past this size.
constexpr size_t kMaxRequestBytes = 64 << 20;
constexpr size_t kReadChunkBytes = 16 << 10;

SSL_CTX* Context(void* context) { return static_cast<SSL_CTX*>(context); }

// Reads the request on `ssl` up to its body's end, or until the client
// stops, breaks off, sends too much or takes longer than kRequestWaitMs.
void ReadTheWholeRequest(SSL* ssl) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
  std::string request;
  size_t head_end = std::string::npos;
  size_t want = kMaxRequestBytes;
  char chunk[kReadChunkBytes];
  while (request.size() < want && std::chrono::steady_clock::now() < deadline) {
    const int n = SSL_read(ssl, chunk, static_cast<int>(std::min(sizeof chunk, want - request.size())));
    if (n <= 0) return;
    request.append(chunk, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
      want = std::min(kMaxRequestBytes, head_end + 4 + RequestContentLength(request.substr(0, head_end)));
    }
  }
}

// Waits, within the connection's time limits, for the moment `when` names.
void AwaitTheHangUp(TlsHangUpServer::HangUp when, int connection, SSL* ssl) {
  switch (when) {
    case TlsHangUpServer::HangUp::kAfterTheHandshake:
      return;
    case TlsHangUpServer::HangUp::kWhileTheRequestArrives: {
      pollfd p{connection, POLLIN, 0};
      ::poll(&p, 1, kRequestWaitMs);
      return;
    }
    case TlsHangUpServer::HangUp::kAfterTheRequest:
      ReadTheWholeRequest(ssl);
      return;
  }
}

}  // namespace

TlsHangUpServer::~TlsHangUpServer() { Stop(); }

bool TlsHangUpServer::Start(const std::filesystem::path& state_dir, HangUp when) {
  platform::IgnoreBrokenPipeSignal();
  when_ = when;
  SSL_CTX* context = NewLoopbackTlsContext("tls hang-up server", state_dir, &ca_file_);
  context_ = context;
  if (context == nullptr) return false;
  listener_ = ListenOnLoopback("tls hang-up server", &port_);
  if (listener_ < 0) return false;
  // Connections take the listener's buffer, and their first window with it.
  if (when == HangUp::kWhileTheRequestArrives &&
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &kSmallReceiveBufferBytes, sizeof kSmallReceiveBufferBytes) != 0) {
    std::fprintf(stderr, "tls hang-up server: cannot shrink the receive buffer\n");
    return false;
  }
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void TlsHangUpServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  SSL_CTX_free(Context(context_));
  context_ = nullptr;
}

std::string TlsHangUpServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsHangUpServer::Serve() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const timeval limit{kHandshakeTimeoutSeconds, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(Context(context_));
    if (ssl != nullptr && SSL_set_fd(ssl, connection) == 1 && SSL_accept(ssl) == 1) {
      AwaitTheHangUp(when_, connection, ssl);
      ++hang_ups_;
    }
    // Gone without a close_notify; unread request bytes make the close a reset.
    SSL_free(ssl);
    ::close(connection);
  }
}

}  // namespace test_backend

#include "test_backend/tls_hang_up_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/signal_dispositions.h"
#include "test_backend/cert_authority.h"
#include "test_backend/loopback_listener.h"

namespace test_backend {
namespace {

// How long one wait for a connection lasts before the stop flag is looked at.
constexpr int kPollMs = 100;
// A client that stalls its handshake is dropped after this long.
constexpr int kHandshakeTimeoutSeconds = 10;

SSL_CTX* Context(void* context) { return static_cast<SSL_CTX*>(context); }

}  // namespace

TlsHangUpServer::~TlsHangUpServer() { Stop(); }

bool TlsHangUpServer::Start(const std::filesystem::path& state_dir) {
  platform::IgnoreBrokenPipeSignal();
  CertAuthority ca;
  std::string error;
  if (!ca.Generate(&error)) {
    std::fprintf(stderr, "tls hang-up server: %s\n", error.c_str());
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  ca_file_ = state_dir / "ca.pem";
  {
    std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
    out << ca.CaPem();
    if (!out) {
      std::fprintf(stderr, "tls hang-up server: cannot write %s\n", ca_file_.c_str());
      return false;
    }
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (context == nullptr || SSL_CTX_use_certificate(context, ca.server_cert()) != 1 ||
      SSL_CTX_use_PrivateKey(context, ca.server_key()) != 1) {
    std::fprintf(stderr, "tls hang-up server: cannot set up TLS\n");
    return false;
  }
  listener_ = ListenOnLoopback("tls hang-up server", &port_);
  if (listener_ < 0) return false;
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
    if (ssl != nullptr && SSL_set_fd(ssl, connection) == 1 && SSL_accept(ssl) == 1) ++hang_ups_;
    // Gone without a close_notify and without reading the request.
    SSL_free(ssl);
    ::close(connection);
  }
}

}  // namespace test_backend

#include "test_backend/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "test_backend/cert_authority.h"

namespace test_backend {
namespace {

// Length of the queue of pending connections passed to listen.
constexpr int kBacklog = 16;

}  // namespace

int ListenOnLoopback(const std::string& server, int* port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Value-initialisation leaves sin_port at 0, so bind asks the kernel for any free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Each call runs only if the one before succeeded. getsockname then writes the port actually
  // bound back into `a`.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, kBacklog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "%s: cannot listen on loopback\n", server.c_str());
    if (listener >= 0) ::close(listener);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return listener;
}

int RefusingLoopbackPort(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The socket is bound but not listened on, which is what makes connections to the port fail as
  // refused.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

SSL_CTX* NewLoopbackTlsContext(const std::string& server, const std::filesystem::path& state_dir,
                               std::filesystem::path* ca_file) {
  CertAuthority ca;
  std::string error;
  if (!ca.Generate(&error)) {
    std::fprintf(stderr, "%s: %s\n", server.c_str(), error.c_str());
    return nullptr;
  }
  std::error_code ec;
  // The error is ignored here; a directory that cannot be made shows up as the failed write below.
  std::filesystem::create_directories(state_dir, ec);
  *ca_file = state_dir / "ca.pem";
  {
    std::ofstream out(*ca_file, std::ios::binary | std::ios::trunc);
    out << ca.CaPem();
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", server.c_str(), ca_file->c_str());
      return nullptr;
    }
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate(context, ca.server_cert()) != 1 ||
      SSL_CTX_use_PrivateKey(context, ca.server_key()) != 1) {
    std::fprintf(stderr, "%s: cannot set up TLS\n", server.c_str());
    // SSL_CTX_free does nothing when given nullptr, so this covers the case where SSL_CTX_new
    // failed too.
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

size_t RequestContentLength(const std::string& head) {
  // The lowercased copy has the same length as `head`, so an offset found in `lower` also holds in
  // `head`.
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matching starts at "\r\n", so the header is found only after the request line, never as the
  // first line.
  const size_t name = lower.find("\r\ncontent-length:");
  if (name == std::string::npos) return 0;
  // sizeof counts the literal's NUL, hence the -1. strtoull skips the spaces after the colon, so
  // "POST / HTTP/1.1\r\nContent-Length: 42\r\n" gives 42, and a value with no digits gives 0.
  return std::strtoull(head.c_str() + name + sizeof("\r\ncontent-length:") - 1, nullptr, 10);
}

}  // namespace test_backend

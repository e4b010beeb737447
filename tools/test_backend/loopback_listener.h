#pragma once
// What the test backend's small hostile servers share: the listening socket,
// TCP on 127.0.0.1 at a free port; for the ones that speak TLS, their server
// context, made from a CA of their own; and the one look they take into a
// request's head. Stateless; any thread.
#include <filesystem>
#include <string>

#include <openssl/ssl.h>

namespace test_backend {

// A listening, close-on-exec socket on a free loopback port, its port in
// `*port`; -1, with a message naming `server` on stderr, when it cannot.
int ListenOnLoopback(const std::string& server, int* port);

// A close-on-exec socket bound to a free loopback port that it never
// listens on: a connection to the port is refused for as long as the socket
// stays open, and nothing else takes the port meanwhile. Its port in
// `*port`; -1 when it cannot.
int RefusingLoopbackPort(int* port);

// A TLS server context with a certificate for the loopback names, from a CA
// made for it, whose certificate is written as "ca.pem" into `state_dir`
// (created when missing), its path in `*ca_file`; the caller frees the
// context (SSL_CTX_free). Nullptr, with a message naming `server` on
// stderr, when any step fails.
SSL_CTX* NewLoopbackTlsContext(const std::string& server, const std::filesystem::path& state_dir,
                               std::filesystem::path* ca_file);

// The value of a request head's Content-Length, 0 when it names none.
size_t RequestContentLength(const std::string& head);

}  // namespace test_backend

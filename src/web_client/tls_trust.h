#pragma once
// Peer verification shared by both HTTP back ends: the system trust store
// plus the extra CA file of the endpoint settings. Verification of the peer
// and its host name is always on.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <string_view>

typedef void CURL;

namespace web_client {

// Whether the peer of the last TLS connection made on a context ended it with
// close_notify. An answer whose end only the closing connection marks is
// whole only then; otherwise anyone on the way could cut it short.
//
// Attach before the context makes connections; the watch must outlive them.
// The TLS library reports on the thread that reads the connection.
class TlsCloseWatch {
 public:
  // Every connection made on `ctx` from now on reports to this watch.
  void Attach(SSL_CTX* ctx);
  // Forgets what an earlier connection reported (a new connection begins).
  void Reset() { received_.store(false); }
  bool close_notify_received() const { return received_.load(); }

 private:
  static void OnMessage(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                        void* arg);
  std::atomic<bool> received_{false};
};

// Turns on peer and host-name verification on a libcurl handle and adds the
// extra CA file, when one is configured, to the handle's trust store. Each
// TLS connection of the handle resets `close_watch` (may be null) and
// reports its close_notify there.
void ApplyCurlTrust(CURL* handle, TlsCloseWatch* close_watch = nullptr);

// True when the last response in `header_text` (header blocks as they
// arrived, each opened by its status line) is an HTTP/1 answer whose body
// runs until the connection closes: neither a length nor chunks mark its
// end, and its status allows a body.
bool BodyEndsWithConnection(std::string_view header_text);

// A new trust store holding the system's CAs and the extra CA file; the
// caller owns it (X509_STORE_free), or hands it to an object that takes
// ownership. Null when the store cannot be made.
X509_STORE* NewTrustStore();

}  // namespace web_client

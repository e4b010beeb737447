#pragma once
// Peer verification shared by both HTTP back ends: the system trust store
// plus the extra CA file of the endpoint settings. Verification of the peer
// and its host name is always on.
#include <openssl/x509.h>

typedef void CURL;

namespace web_client {

// Turns on peer and host-name verification on a libcurl handle and adds the
// extra CA file, when one is configured, to the handle's trust store.
void ApplyCurlTrust(CURL* handle);

// A new trust store holding the system's CAs and the extra CA file; the
// caller owns it (X509_STORE_free), or hands it to an object that takes
// ownership. Null when the store cannot be made.
X509_STORE* NewTrustStore();

}  // namespace web_client

#pragma once
// A throw-away certificate authority for the local test backend: a CA key and
// certificate plus a server certificate for the loopback names (127.0.0.1,
// ::1, localhost), generated in memory when the backend starts.
//
// Owns its OpenSSL objects. Not thread-safe; made once before serving.
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace test_backend {

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

class CertAuthority {
 public:
  // Generates everything; false (with `error` set) when OpenSSL fails.
  bool Generate(std::string* error);

  X509* server_cert() const { return server_cert_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }
  // The CA certificate in PEM form, to be trusted by clients.
  std::string CaPem() const;

 private:
  PkeyPtr ca_key_;
  X509Ptr ca_cert_;
  PkeyPtr server_key_;
  X509Ptr server_cert_;
};

}  // namespace test_backend

#include "web_client/tls_trust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/logger.h"
#include "web_client/endpoints.h"

namespace web_client {
namespace {

// Adds every certificate of the PEM file `path` to `store`; false when the
// file cannot be read or holds none.
bool AddCaFile(X509_STORE* store, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate the store already holds is not an error.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();  // the read loop ends with a "no start line" error
  BIO_free(bio);
  return added > 0;
}

void AddExtraCa(X509_STORE* store) {
  const auto ca_file = ExtraCaFile();
  if (!ca_file) return;
  if (!AddCaFile(store, *ca_file)) {
    LogFormat("cannot load CA file {}")(*ca_file);
  }
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  AddExtraCa(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

}  // namespace

void ApplyCurlTrust(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system store as a hashed directory: certificates are looked up when a
  // chain needs them instead of parsing the whole bundle for every request.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, X509_get_default_cert_dir());
  if (ExtraCaFile()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  }
}

X509_STORE* NewTrustStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // The system store, looked up lazily as for libcurl above.
  X509_STORE_load_path(store, X509_get_default_cert_dir());
  ERR_clear_error();
  AddExtraCa(store);
  return store;
}

}  // namespace web_client

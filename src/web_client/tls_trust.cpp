#include "web_client/tls_trust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>
#include <string>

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

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* close_watch) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (auto* watch = static_cast<TlsCloseWatch*>(close_watch)) {
    watch->Reset();
    watch->Attach(ctx);
  }
  AddExtraCa(SSL_CTX_get_cert_store(ctx));
  return CURLE_OK;
}

constexpr unsigned char kAlertLevelWarning = 1;
constexpr unsigned char kAlertCloseNotify = 0;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (StartsWithNoCase(text.substr(i), part)) return true;
  }
  return false;
}

}  // namespace

void TlsCloseWatch::Attach(SSL_CTX* ctx) {
  SSL_CTX_set_msg_callback(ctx, &TlsCloseWatch::OnMessage);
  SSL_CTX_set_msg_callback_arg(ctx, this);
}

void TlsCloseWatch::OnMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (write_p != 0 || content_type != SSL3_RT_ALERT || len != 2 || arg == nullptr) return;
  const auto* alert = static_cast<const unsigned char*>(buf);
  if (alert[0] == kAlertLevelWarning && alert[1] == kAlertCloseNotify) {
    static_cast<TlsCloseWatch*>(arg)->received_.store(true);
  }
}

bool BodyEndsWithConnection(std::string_view header_text) {
  // The last response's block: its status line is the last one.
  size_t start = std::string_view::npos;
  for (size_t at = 0; at < header_text.size();) {
    const size_t end = header_text.find('\n', at);
    const std::string_view line =
        header_text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("HTTP/")) start = at;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (start == std::string_view::npos) return false;
  const std::string_view block = header_text.substr(start);
  // HTTP/2 and later frame every body.
  if (!block.starts_with("HTTP/1.")) return false;
  const size_t blank = block.find(' ');
  const int status = blank == std::string_view::npos ? 0 : std::atoi(std::string(block.substr(blank + 1, 3)).c_str());
  if ((status >= 100 && status < 200) || status == 204 || status == 304) return false;
  for (size_t at = 0; at < block.size();) {
    const size_t end = block.find('\n', at);
    const std::string_view line = block.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (StartsWithNoCase(line, "content-length:")) return false;
    if (StartsWithNoCase(line, "transfer-encoding:") && ContainsNoCase(line, "chunked")) return false;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return true;
}

void ApplyCurlTrust(CURL* handle, TlsCloseWatch* close_watch) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system store as a hashed directory: certificates are looked up when a
  // chain needs them instead of parsing the whole bundle for every request.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, X509_get_default_cert_dir());
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, close_watch);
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

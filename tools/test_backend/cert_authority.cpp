/*
 * Builds, in memory, a two-level chain of P-256 keys and certificates. NewCert fills in the parts
 * both certificates share: version, random serial, a validity window from one hour ago to seven
 * days ahead, public key and subject. Generate then turns one certificate into a self-signed CA
 * and the other into a loopback server certificate issued and signed by that CA. The accessors and
 * CaPem read the owned pointers, which stay empty until Generate has run. OpenSSL failures reach
 * the caller through OpenSslError.
 */
#include "test_backend/cert_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace test_backend {
namespace {

// Seven days, or 604800 seconds, counted from the moment of generation.
constexpr long kValiditySeconds = 7L * 24 * 3600;
// notBefore lies one hour before generation, which leaves room for a client clock that runs up to
// an hour behind.
constexpr long kBackdateSeconds = 3600;

// Appends only the oldest queued OpenSSL error to `what`. It then empties the whole queue so that
// a later failure does not report a stale entry.
std::string OpenSslError(const char* what) {
  std::string text = what;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// EVP_EC_gen returns null on failure, which leaves the PkeyPtr empty; Generate checks for that.
PkeyPtr NewKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit of the first big-endian byte keeps the 128-bit value non-negative, since
  // ASN.1 INTEGER serials are signed.
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  // Writes into the serial-number object that the certificate itself owns.
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate supplies the CA key identifier that the authorityKeyIdentifier "keyid"
  // value copies. With no config database, every value must be a literal extension string.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the local extension is freed whether or not adding it
  // succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, not yet signed.
X509Ptr NewCert(EVP_PKEY* key, const char* common_name) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* name = X509_NAME_new();
  // Version value 2 means X.509 v3, which extensions require. The && chain stops at the first
  // failing step, and `name` is freed below in every case because X509_set_subject_name copies it.
  bool ok = X509_set_version(cert.get(), 2) == 1 && SetRandomSerial(cert.get()) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 && name != nullptr &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("Pelrin test backend"),
                                       -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name), -1,
                                       -1, 0) == 1 &&
            X509_set_subject_name(cert.get(), name) == 1;
  X509_NAME_free(name);
  if (!ok) return nullptr;
  return cert;
}

}  // namespace

bool CertAuthority::Generate(std::string* error) {
  ca_key_ = NewKey();
  server_key_ = NewKey();
  if (!ca_key_ || !server_key_) {
    *error = OpenSslError("key generation failed");
    return false;
  }
  ca_cert_ = NewCert(ca_key_.get(), "Pelrin test backend CA");
  // Self-signed: the issuer name is the CA's own subject, and the extension context uses the CA as
  // its own issuer.
  if (!ca_cert_ ||
      X509_set_issuer_name(ca_cert_.get(), X509_get_subject_name(ca_cert_.get())) != 1 ||
      !AddExtension(ca_cert_.get(), ca_cert_.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca_cert_.get(), ca_cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca_cert_.get(), ca_cert_.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca_cert_.get(), ca_key_.get(), EVP_sha256()) == 0) {
    *error = OpenSslError("CA certificate failed");
    return false;
  }
  // The issuer comes from the CA's subject, and the "keyid" authority identifier reads the CA's
  // subjectKeyIdentifier. The CA certificate must therefore be complete before this step.
  server_cert_ = NewCert(server_key_.get(), "localhost");
  if (!server_cert_ ||
      X509_set_issuer_name(server_cert_.get(), X509_get_subject_name(ca_cert_.get())) != 1 ||
      !AddExtension(server_cert_.get(), ca_cert_.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server_cert_.get(), ca_cert_.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(server_cert_.get(), ca_cert_.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server_cert_.get(), ca_cert_.get(), NID_subject_alt_name,
                    "IP:127.0.0.1,IP:::1,DNS:localhost") ||
      !AddExtension(server_cert_.get(), ca_cert_.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(server_cert_.get(), ca_key_.get(), EVP_sha256()) == 0) {
    *error = OpenSslError("server certificate failed");
    return false;
  }
  return true;
}

std::string CertAuthority::CaPem() const {
  std::string pem;
  // The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied into `pem` before
  // BIO_free. Any failure returns an empty string.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return pem;
  if (PEM_write_bio_X509(bio, ca_cert_.get()) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return pem;
}

}  // namespace test_backend

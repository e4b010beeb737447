/*
 * Checks that the built-in analytics key material fits together. The session key is 16 lowercase
 * hex characters, and the PEM public key is a 1024-bit RSA key. The wrapped key, base64-decoded
 * and decrypted with the test collector's private key, gives back the session key. The other tests
 * check that environment settings replace each key at call time, and that a missing public key
 * file gives an empty string.
 */
#include "report/analytics_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace report {
namespace {

TEST(AnalyticsKeys, BuiltInKeysBelongTogether) {
  const std::string session = DefaultSessionKey();
  EXPECT_EQ(session.size(), 16u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string wrapped = DefaultWrappedSessionKey();
  // 172 base64 characters decode to 129 bytes, which is one RSA block of 128 bytes plus a count
  // the padding adds.
  EXPECT_EQ(wrapped.size(), 172u);
  const std::string pem = AnalyticsRsaPublicKey();
  EXPECT_EQ(pem.size(), 268u);
  EXPECT_EQ(std::count(pem.begin(), pem.end(), '\n'), 2);

  // The public key is a 1024-bit RSA key.
  std::unique_ptr<BIO, decltype(&BIO_free)> pub_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                     BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(PEM_read_bio_PUBKEY(pub_bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(pub);
  // A 1024-bit modulus makes each ciphertext exactly 128 bytes, which is why only that many are
  // decrypted below.
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 1024);

  // The test collector's private key unwraps the wrapped key to the session
  // key.
  const std::string private_pem =
      test_support::ReadFile(std::string(PELRIN_SOURCE_DIR) + "/tools/test_backend/keys/analytics_rsa_private.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(key);
  // 256 bytes is enough for the 129 bytes EVP_DecodeBlock writes.
  std::vector<unsigned char> cipher(256);
  const int cipher_len = EVP_DecodeBlock(cipher.data(), reinterpret_cast<const unsigned char*>(wrapped.data()),
                                         static_cast<int>(wrapped.size()));
  ASSERT_GE(cipher_len, 128);  // EVP_DecodeBlock counts the padding bytes too
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  // The padding must match the one used to wrap the key, or decryption fails.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  std::vector<unsigned char> plain(256);
  size_t plain_len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &plain_len, cipher.data(), 128), 1);
  // The round trip shows the wrapped key is the session key enciphered under the built-in public
  // key.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()), plain_len), session);
}

// The values here differ from those checked in the test above, so each call must read its setting
// when it runs.
TEST(AnalyticsKeys, KeysAreSettings) {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "other.pem").string();
  test_support::WriteFile(file, "-----BEGIN PUBLIC KEY-----\nother\n-----END PUBLIC KEY-----");
  setenv("PELRIN_ANALYTICS_SESSION_KEY", "0123456789abcdef", 1);
  setenv("PELRIN_ANALYTICS_WRAPPED_SESSION_KEY", "d3JhcHBlZA==", 1);
  setenv("PELRIN_ANALYTICS_PUBLIC_KEY_FILE", file.c_str(), 1);
  EXPECT_EQ(DefaultSessionKey(), "0123456789abcdef");
  EXPECT_EQ(DefaultWrappedSessionKey(), "d3JhcHBlZA==");
  EXPECT_EQ(AnalyticsRsaPublicKey(), "-----BEGIN PUBLIC KEY-----\nother\n-----END PUBLIC KEY-----");
  setenv("PELRIN_ANALYTICS_PUBLIC_KEY_FILE", (dir.path() / "missing.pem").c_str(), 1);
  // A missing key file gives an empty string rather than falling back to the built-in key.
  EXPECT_EQ(AnalyticsRsaPublicKey(), "");
}

TEST(AnalyticsKeys, ApplicationKeys) {
  // These defaults hold only while the two app-key settings are unset.
  EXPECT_EQ(AnalyticsAppKey(), "K7BR5PG6WGU0MJ2V");
  EXPECT_EQ(AnalyticsDebugAppKey(), "H3PH3CCX7MD5WE1O");
  // setenv with overwrite set to 1 replaces any earlier value for the rest of the process.
  setenv("PELRIN_ANALYTICS_APP_KEY", "AAAA1111BBBB2222", 1);
  setenv("PELRIN_ANALYTICS_DEBUG_APP_KEY", "CCCC3333DDDD4444", 1);
  EXPECT_EQ(AnalyticsAppKey(), "AAAA1111BBBB2222");
  EXPECT_EQ(AnalyticsDebugAppKey(), "CCCC3333DDDD4444");
}

}  // namespace
}  // namespace report

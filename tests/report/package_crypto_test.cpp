/*
 * Tests the crypto layer beneath the packages: gzip, the per-process session keys with their
 * RSA-wrapped Base64 form, and AES encryption of packages. Results are checked against independent
 * tools: OpenSSL's EVP API with padding off reproduces and inspects the cipher, and the openssl
 * command line unwraps the session key with the test private key. Session keys are made once per
 * process, so the fixture forgets them after each case, and separate runs of the identity probe
 * give keys from other processes.
 */
#include "report/package_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "report/analytics_keys.h"
#include "report/hex.h"
#include "support/temp_dir.h"

namespace report {
namespace {

const std::string kPrivateKey = std::string(PELRIN_SOURCE_DIR) + "/tools/test_backend/keys/analytics_rsa_private.pem";

// Records a failure if Assign refuses the bytes, and returns whatever was assigned.
ByteString Bytes(std::string_view s) {
  ByteString b;
  EXPECT_EQ(b.Assign(s), kKelOk);
  return b;
}

// Raw AES-128 over whole blocks, no fill, for checking our output.
std::string RawAes(const EVP_CIPHER* cipher, bool encrypt, const std::string& key, const std::string& iv,
                   std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // An empty IV passes null, which is what ECB takes.
  const auto* v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block leaves room for whatever the final call writes.
  std::string out(in.size() + 16, '\0');
  int n = 0, last = 0;
  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last);
  out.resize(n + last);
  return out;
}

// The session keys are made once per process: each case that made them
// (or had them made under settings of its own) lets the next case make its
// own, as in a process of its own.
class ForgetsSessionKeys : public testing::Test {
 protected:
  // Forgetting the keys lets the next case, and any environment it sets, make them anew.
  void TearDown() override { ForgetSessionKeysForTesting(); }
};
// (This suite name hides the keys' record here: the cases use auto.)
using SessionKeys = ForgetsSessionKeys;
using PackageEncryption = ForgetsSessionKeys;
using PackageDecryption = ForgetsSessionKeys;

// Unwraps a Base64 "vir_key" with the test private key through openssl.
std::string UnwrapWithOpenssl(const std::string& wrapped) {
  // The wrapped key goes through a file so that base64 can decode it, and pkeyutl decrypts it with
  // PKCS#1 v1.5 padding; the output is the raw unwrapped bytes.
  test_support::TempDir dir;
  test_support::WriteFile(dir.path() / "vir_key", wrapped);
  std::string out;
  const int rc = test_support::RunCommand("base64 -d < '" + (dir.path() / "vir_key").string() +
                                              "' | openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey '" +
                                              kPrivateKey + "'",
                                          &out);
  EXPECT_EQ(rc, 0);
  return out;
}

TEST(Gzip, RoundTripAndTrailingFill) {
  // 100000 repeated bytes plus a tail, so the data must be rebuilt exactly.
  const ByteString plain = Bytes(std::string(100000, 'x') + "tail");
  ByteString compressed;
  ASSERT_TRUE(GzipCompress(plain, compressed));
  EXPECT_EQ(test_hex::Hex(compressed.view().substr(0, 3)), "1F8B08");  // a gzip member, deflate
  ByteString filled = compressed;
  // Bytes after the end of the gzip member must be ignored.
  ASSERT_EQ(filled.Append("\x05\x05\x05\x05\x05", 5), kKelOk);
  ByteString back;
  ASSERT_TRUE(GzipDecompress(filled, back));
  EXPECT_EQ(back.view(), plain.view());
  ByteString none;
  EXPECT_FALSE(GzipDecompress(Bytes("certainly not gzip data"), none));
  // A member cut anywhere before its end is no package.
  for (const std::size_t kept : {std::size_t{10}, std::size_t{compressed.length() / 2}, std::size_t{compressed.length() - 1}}) {
    ByteString cut = Bytes(std::string(compressed.view().substr(0, kept)));
    ByteString partial;
    EXPECT_FALSE(GzipDecompress(cut, partial)) << kept;
  }
}

TEST_F(SessionKeys, FreshKeyIsWrappedForTheCollector) {
  const auto& keys = GetSessionKeys();
  // The same object comes back on each call, so the keys are made only once.
  EXPECT_EQ(&GetSessionKeys(), &keys);
  EXPECT_TRUE(std::regex_match(keys.session_key, std::regex("[0-9A-F]{16}"))) << "fresh key expected";
  ASSERT_EQ(keys.wrapped_key.size(), kWrappedSessionKeyChars);
  EXPECT_EQ(keys.wrapped_key.back(), '=');
  EXPECT_EQ(UnwrapWithOpenssl(keys.wrapped_key), keys.session_key);

  // Every process has its own.
  std::set<std::string> seen{keys.wrapped_key};
  for (int run = 0; run < 2; ++run) {
    std::string out;
    // Each probe run is a separate process and prints its own wrapped key; three distinct values
    // show that wrapped keys are not shared between processes.
    ASSERT_EQ(test_support::RunCommand(std::string("'") + PELRIN_IDENTITY_PROBE + "' vir_key", &out), 0);
    EXPECT_EQ(out.size(), kWrappedSessionKeyChars);
    seen.insert(out);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(SessionKeys, RsaFailureKeepsTheBuiltInPair) {
  test_support::TempDir dir;
  test_support::WriteFile(dir.path() / "broken.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
  // The variable must be set before the first GetSessionKeys in this process, which holds because
  // the fixture forgot the keys.
  ASSERT_EQ(setenv("PELRIN_ANALYTICS_PUBLIC_KEY_FILE", (dir.path() / "broken.pem").c_str(), 1), 0);
  const auto& keys = GetSessionKeys();
  EXPECT_EQ(keys.session_key, DefaultSessionKey());
  EXPECT_EQ(keys.wrapped_key, DefaultWrappedSessionKey());
  // The built-in pair belongs to the test collector's key pair.
  EXPECT_EQ(UnwrapWithOpenssl(keys.wrapped_key), keys.session_key);
  // And it is what encrypts.
  const auto cipher = EncryptPackage(Bytes("payload"));
  ASSERT_TRUE(cipher);
  // Decrypting with the built-in key as both key and IV gives the gzip magic, so EncryptPackage
  // uses that pair.
  const std::string plain = RawAes(EVP_aes_128_cbc(), false, keys.session_key, keys.session_key, cipher->view());
  EXPECT_EQ(test_hex::Hex(plain.substr(0, 2)), "1F8B");
}

TEST_F(SessionKeys, RsaEncryptFailsEmptyOnABadKey) {
  // A PEM that does not parse gives an empty string rather than a partial value.
  EXPECT_EQ(RsaEncryptBase64("0123456789ABCDEF", "no pem here"), "");
  EXPECT_EQ(RsaEncryptBase64("0123456789ABCDEF", AnalyticsRsaPublicKey()).size(), kWrappedSessionKeyChars);
}

TEST_F(PackageEncryption, FillIsAWholeBlockAfter32Bytes) {
  // Find a body whose gzip form is exactly 32 bytes.
  ByteString plain, compressed;
  std::string text;
  // Grows the text through a..z until its gzip form is exactly 32 bytes, and gives up past 63
  // characters.
  for (char c = 'a'; compressed.length() != 32; c = static_cast<char>(c == 'z' ? 'a' : c + 1)) {
    text.push_back(c);
    ASSERT_LT(text.size(), 64u);
    plain = Bytes(text);
    compressed.Clear();
    ASSERT_TRUE(GzipCompress(plain, compressed));
  }
  const auto cipher = EncryptPackage(plain);
  ASSERT_TRUE(cipher);
  // 32 bytes are two whole blocks, yet the cipher is 48 bytes: a full block of fill is added.
  ASSERT_EQ(cipher->length(), 48u);
  const std::string& key = GetSessionKeys().session_key;
  const std::string deciphered = RawAes(EVP_aes_128_cbc(), false, key, key, cipher->view());
  EXPECT_EQ(deciphered.substr(0, 32), compressed.view());
  // The fill is 16 bytes, each of value 16.
  EXPECT_EQ(deciphered.substr(32), std::string(16, '\x10'));

  // CBC with the key as IV: block 1 is AES(plain block 1 XOR key).
  std::string first(compressed.view().substr(0, 16));
  for (size_t i = 0; i < 16; ++i) first[i] = static_cast<char>(first[i] ^ key[i]);
  EXPECT_EQ(RawAes(EVP_aes_128_ecb(), true, key, "", first), cipher->view().substr(0, 16));
}

TEST_F(PackageEncryption, FillLengthsAndRoundTrip) {
  // Sizes around the 16-byte block edge, plus one above 65535; the bytes from (i * 7919) >> 3 are
  // meant to vary rather than repeat.
  for (size_t n : {0, 1, 15, 16, 17, 1000, 70000}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>((i * 7919) >> 3));
    const auto cipher = EncryptPackage(Bytes(text));
    ASSERT_TRUE(cipher) << n;
    EXPECT_EQ(cipher->length() % 16, 0u);
    const auto back = DecryptPackage(*cipher);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->view(), text) << n;
  }
}

TEST_F(PackageDecryption, RefusesPartialBlocksAndNonGzip) {
  const auto cipher = EncryptPackage(Bytes("some reply"));
  ASSERT_TRUE(cipher);
  // One byte short or one byte long is no longer a whole number of blocks, and both are refused.
  ByteString cut = Bytes(cipher->view().substr(0, cipher->length() - 1));
  EXPECT_FALSE(DecryptPackage(cut));
  ByteString longer = *cipher;
  ASSERT_EQ(longer.Append("x", 1), kKelOk);
  EXPECT_FALSE(DecryptPackage(longer));
  const std::string& key = GetSessionKeys().session_key;
  // Two whole blocks under the right key and IV, but with no fill and no gzip member, must also be
  // refused.
  const std::string not_gzip = RawAes(EVP_aes_128_cbc(), true, key, key, std::string(32, 'n'));
  EXPECT_FALSE(DecryptPackage(Bytes(not_gzip)));
}

}  // namespace
}  // namespace report

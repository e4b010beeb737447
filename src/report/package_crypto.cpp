#include "report/package_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "report/analytics_keys.h"

namespace report {
namespace {

constexpr int kGzipWindowBits = 31;  // 32 KiB window with the gzip wrapper
constexpr int kDeflateMemLevel = 8;
constexpr std::size_t kSessionKeyRandomBytes = 8;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-CBC over whole blocks, no fill added or removed, key = IV.
bool AesCbc(bool encrypt, const std::string& key, std::string_view in, std::string& out) {
  // A misconfigured default key of another length must not be read past.
  if (key.size() != kSessionKeyChars) return false;
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_bytes, key_bytes, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  out.resize(in.size() + kAesBlockBytes);
  int produced = 0, final_bytes = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &produced, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + produced, &final_bytes) != 1) {
    return false;
  }
  out.resize(static_cast<std::size_t>(produced + final_bytes));
  return true;
}

}  // namespace

std::string RsaEncryptBase64(std::string_view text, std::string_view public_key_pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t out_length = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_length, in, text.size()) != 1) return {};
  std::vector<unsigned char> out(out_length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_length, in, text.size()) != 1) return {};
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(out.data()), out_length));
}

void GenerateSessionKey(SessionKeys& keys) {
  unsigned char random[kSessionKeyRandomBytes];
  if (RAND_bytes(random, sizeof random) != 1) return;
  char hex[2 * kSessionKeyRandomBytes + 1];
  for (std::size_t i = 0; i < kSessionKeyRandomBytes; ++i) std::snprintf(hex + 2 * i, 3, "%02X", random[i]);
  const std::string session_key(hex, 2 * kSessionKeyRandomBytes);
  std::string wrapped = RsaEncryptBase64(session_key, AnalyticsRsaPublicKey());
  if (wrapped.size() != kWrappedSessionKeyChars) return;
  keys.session_key = session_key;
  keys.wrapped_key = std::move(wrapped);
}

namespace {

// Never destroyed: the transport's and the uploads' threads may still
// encrypt while the process exits. Keys that tests forgot stay allocated
// too, since a caller may still hold them.
std::mutex g_session_keys_mutex;
std::atomic<const SessionKeys*> g_session_keys{nullptr};
std::vector<const SessionKeys*>& ForgottenSessionKeys() {
  static auto* forgotten = new std::vector<const SessionKeys*>();
  return *forgotten;
}

}  // namespace

const SessionKeys& GetSessionKeys() {
  if (const SessionKeys* keys = g_session_keys.load(std::memory_order_acquire)) return *keys;
  std::lock_guard lock(g_session_keys_mutex);
  const SessionKeys* keys = g_session_keys.load(std::memory_order_relaxed);
  if (keys == nullptr) {
    auto* made = new SessionKeys{DefaultWrappedSessionKey(), DefaultSessionKey()};
    GenerateSessionKey(*made);
    keys = made;
    g_session_keys.store(keys, std::memory_order_release);
  }
  return *keys;
}

void ForgetSessionKeysForTesting() {
  std::lock_guard lock(g_session_keys_mutex);
  if (const SessionKeys* keys = g_session_keys.exchange(nullptr)) ForgottenSessionKeys().push_back(keys);
}

namespace {

// Feeds all of `input` to a zlib stream and appends what it gives out, one
// chunk at a time, until a step leaves room in the chunk (the stream has
// nothing more to give for this input). `step` advances the stream once and
// returns false on a zlib error.
template <typename Step>
bool PumpZlibStream(z_stream& stream, const ByteString& input, ByteString& output, Step step) {
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = input.length();
  unsigned char chunk[kGzipChunkBytes];
  for (;;) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    if (!step()) return false;
    const std::size_t produced = sizeof chunk - stream.avail_out;
    if (output.Append(chunk, produced) != kKelOk) return false;
    if (stream.avail_out != 0) return true;
  }
}

}  // namespace

bool GzipCompress(const ByteString& input, ByteString& output) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kDeflateMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  const bool pumped =
      PumpZlibStream(stream, input, output, [&stream] { return deflate(&stream, Z_FINISH) != Z_STREAM_ERROR; });
  return deflateEnd(&stream) == Z_OK && pumped;
}

bool GzipDecompress(const ByteString& input, ByteString& output) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return false;
  // Only a member that reaches its end (and its checksum) is whole: input
  // cut short leaves inflate waiting for more and must not pass as a package.
  bool ended = false;
  const bool pumped = PumpZlibStream(stream, input, output, [&stream, &ended] {
    const int rc = inflate(&stream, Z_NO_FLUSH);
    ended = rc == Z_STREAM_END;
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
  });
  return inflateEnd(&stream) == Z_OK && pumped && ended;
}

std::optional<ByteString> EncryptPackage(const ByteString& plain) {
  ByteString compressed;
  if (!GzipCompress(plain, compressed)) return std::nullopt;
  // PKCS#7: 1 to 16 bytes, each holding the count.
  const std::size_t fill = kAesBlockBytes - compressed.length() % kAesBlockBytes;
  const std::string fill_bytes(fill, static_cast<char>(fill));
  if (compressed.Append(fill_bytes.data(), fill) != kKelOk) return std::nullopt;

  const SessionKeys& keys = GetSessionKeys();
  std::string cipher;
  {
    std::lock_guard<std::mutex> lock(AesStateLock);
    if (!AesCbc(true, keys.session_key, compressed.view(), cipher)) return std::nullopt;
  }
  ByteString result;
  if (result.Assign(cipher) != kKelOk) return std::nullopt;
  return result;
}

std::optional<ByteString> DecryptPackage(const ByteString& cipher) {
  // A trailing partial block cannot be deciphered; dropping it would hand a
  // shortened reply on as if it were whole.
  if (cipher.length() % kAesBlockBytes != 0) return std::nullopt;
  const SessionKeys& keys = GetSessionKeys();
  std::string plain;
  {
    std::lock_guard<std::mutex> lock(AesStateLock);
    if (!AesCbc(false, keys.session_key, cipher.view(), plain)) return std::nullopt;
  }
  // The fill stays: gunzip stops at the end of the gzip member.
  ByteString padded, result;
  if (padded.Assign(plain) != kKelOk || !GzipDecompress(padded, result)) return std::nullopt;
  return result;
}

}  // namespace report

#pragma once
// Compression and encryption of analytics package bodies: gzip, then
// AES-128-CBC under the process's session key, whose 16 characters are both
// the key and the initialisation vector (the collector expects exactly
// that). The collector learns the session key from its wrapped form, the
// key enciphered with the collector's RSA public key (PKCS#1 v1.5) in
// Base64, which travels with every request.
//
// Threads: every function may be called from any thread. The session keys
// are made once per process on first use, read-only afterwards and never
// destroyed, so a thread still sending while the process exits reads them.
#include <optional>
#include <string>
#include <string_view>

#include "report/kel_codec.h"

namespace report {

inline constexpr std::size_t kSessionKeyChars = 16;
inline constexpr std::size_t kWrappedSessionKeyChars = 172;  // 128 RSA bytes in Base64
inline constexpr std::size_t kAesBlockBytes = 16;
inline constexpr std::size_t kGzipChunkBytes = 16384;

struct SessionKeys {
  std::string wrapped_key;  // kWrappedSessionKeyChars characters
  std::string session_key;  // kSessionKeyChars characters
};

// The process's keys. The first call starts from the configured default
// pair and replaces it by a fresh key when one can be made and wrapped.
// Never logged.
const SessionKeys& GetSessionKeys();
// Tests only: the next GetSessionKeys makes the keys afresh from the
// settings of then, as a new process does; keys handed out before stay
// valid. Call while no thread encrypts or sends.
void ForgetSessionKeysForTesting();

// Makes 16 upper-case hexadecimal characters from 8 random bytes and wraps
// them; replaces `keys` only when the wrapped form has exactly 172
// characters.
void GenerateSessionKey(SessionKeys& keys);

// `text` enciphered with the PEM public key `public_key_pem` (PKCS#1 v1.5)
// in Base64; empty on any failure.
std::string RsaEncryptBase64(std::string_view text, std::string_view public_key_pem);

// gzip (deflate, window bits 31, default level) of the whole input,
// appended to `output`.
[[nodiscard]] bool GzipCompress(const ByteString& input, ByteString& output);
// Inflates one gzip member, appending to `output`. Bytes after the member
// are ignored; input that runs out early gives what was produced so far.
[[nodiscard]] bool GzipDecompress(const ByteString& input, ByteString& output);

// gzip, PKCS#7 fill (always at least one byte, a whole block when the
// length is a multiple of 16), AES-128-CBC. Nothing when compression fails.
std::optional<ByteString> EncryptPackage(const ByteString& plain);
// AES-128-CBC decryption (the fill is left in place), then gunzip. Nothing
// when the length is not a whole number of blocks or the result is not
// gzip.
std::optional<ByteString> DecryptPackage(const ByteString& cipher);

}  // namespace report

/*
 * Encrypts and decrypts byte strings with the XXTEA block cipher under a key of up to 16 bytes,
 * with Base64 wrappers for text. Encryption packs the bytes into little-endian 32-bit words,
 * appends the plain length as one more word and enciphers all the words in place. Decryption
 * deciphers the words and accepts the result only when that trailing length fits the word count.
 */
#include "base/xxtea.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/base64.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
using Key = std::array<uint32_t, 4>;

// The first 16 key bytes, zero-padded, become four little-endian words; the key "ab" gives k[0] =
// 0x6261 and zeros elsewhere.
Key MakeKey(std::string_view text) {
  unsigned char bytes[16] = {};
  const size_t n = std::min<size_t>(text.size(), sizeof(bytes));
  std::memcpy(bytes, text.data(), n);
  // Bytes behind an embedded zero do not count.
  if (auto* zero = static_cast<unsigned char*>(std::memchr(bytes, 0, n)))
    std::memset(zero, 0, bytes + sizeof(bytes) - zero);
  Key k{};
  for (size_t i = 0; i < 4; ++i)
    k[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
           uint32_t(bytes[4 * i + 3]) << 24;
  return k;
}

inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e, const Key& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encipher(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  // Fewer words get more rounds: 3 words give 6 + 17 = 23 rounds.
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0, z = v[n - 1], y;
  while (rounds-- > 0) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decipher(std::vector<uint32_t>& v, const Key& k) {
  const size_t n = v.size();
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  // Starts from the sum that encryption ends on, steps it back by one delta per round and walks
  // the words in reverse order.
  uint32_t sum = rounds * kDelta, y = v[0], z;
  while (rounds-- > 0) {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    for (; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

std::vector<uint32_t> ToWords(const unsigned char* bytes, size_t size, size_t words) {
  std::vector<uint32_t> v(words, 0);
  for (size_t j = 0; j < size; ++j) v[j / 4] |= uint32_t(bytes[j]) << (8 * (j % 4));
  return v;
}

std::string ToBytes(const std::vector<uint32_t>& v, size_t size) {
  std::string out(size, '\0');
  for (size_t j = 0; j < size; ++j) out[j] = static_cast<char>(v[j / 4] >> (8 * (j % 4)));
  return out;
}

}  // namespace

std::optional<std::string> XxteaEncrypt(const void* data, size_t size, std::string_view key) {
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const size_t n = (size + 3) / 4;
  // The extra word that holds the length means Encipher always sees at least two words.
  std::vector<uint32_t> v = ToWords(static_cast<const unsigned char*>(data), size, n + 1);
  v[n] = static_cast<uint32_t>(size);
  Encipher(v, MakeKey(key));
  // Five plain bytes give n = 2 and three words, so 12 bytes of cipher text.
  return ToBytes(v, v.size() * 4);
}

std::optional<std::string> XxteaDecrypt(const void* data, size_t size, std::string_view key) {
  if (size == 0) return std::nullopt;
  const size_t w = (size + 3) / 4;
  std::vector<uint32_t> v = ToWords(static_cast<const unsigned char*>(data), size, w);
  // An input of one word (1 to 4 bytes) is checked without being deciphered.
  if (w >= 2) Decipher(v, MakeKey(key));
  // The plain text fills the first w - 1 words but for at most 3 bytes.
  const int64_t m = v[w - 1];
  const int64_t words = static_cast<int64_t>(w);
  // For 12 cipher bytes, w = 3 and the stored length must lie in 5..8, which a five-byte plain
  // text meets.
  if (m < 4 * words - 7 || m > 4 * words - 4) return std::nullopt;
  return ToBytes(v, static_cast<size_t>(m));
}

std::string XxteaEncryptBase64(std::string_view key, std::string_view data) {
  auto cipher = XxteaEncrypt(data.data(), data.size(), key);
  if (!cipher) return {};
  return base::Base64Encode(*cipher);
}

std::string XxteaDecryptBase64(std::string_view key, std::string_view text) {
  const std::string cipher = base::Base64Decode(text);
  // Bad Base64, a failed length check and empty input all come back as an empty string.
  if (cipher.empty()) return {};
  auto plain = XxteaDecrypt(cipher.data(), cipher.size(), key);
  if (!plain) return {};
  return *plain;
}

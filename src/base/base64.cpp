/*
 * Converts between bytes and base64 text with the shared alphabet. Encoding packs each 3 bytes
 * into 24 bits and emits four 6-bit indexes into the alphabet; decoding reverses that through a
 * 256-entry table built at compile time from the same alphabet.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {
namespace {

constexpr const char (&kAlphabet)[65] = kBase64Alphabet;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  // Zero-initialised, so '=' and every byte outside the alphabet decode to 0.
  std::array<uint8_t, 256> t{};
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two leftover bytes are filled out with zero bits: "M" (0x4D) gives indexes 19 and 16,
  // so "TQ==".
  if (n - i == 1) {
    const uint32_t v = uint32_t(s[i]) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  if (auto zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
  const size_t n = text.size();
  if (n == 0 || n % 4 != 0) return {};
  // Padding characters decode as zero bits, and the resize below cuts the extra bytes: "TQ=="
  // decodes to 3 bytes, then keeps 1.
  const size_t padding = text[n - 2] == '=' ? 2 : text[n - 1] == '=' ? 1 : 0;
  std::string out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 6) | kDecode[static_cast<unsigned char>(text[i + k])];
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  out.resize(n / 4 * 3 - padding);
  return out;
}

}  // namespace base

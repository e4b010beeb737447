#pragma once
// XXTEA (Corrected Block TEA) with the program's own length framing: the
// data words, then one word holding the data length, enciphered as one
// block. The key is the first 16 bytes of the key text, cut at its first
// zero and zero-padded. Thread-safe, no state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The 4 * (ceil(size / 4) + 1) cipher bytes of `size` bytes at `data`;
// nothing for empty data or data longer than 4 GiB - 1.
std::optional<std::string> XxteaEncrypt(const void* data, size_t size, std::string_view key);

// The plain bytes of a cipher block; nothing when the input is empty or the
// deciphered length word does not fit the block (wrong key, damaged text).
std::optional<std::string> XxteaDecrypt(const void* data, size_t size, std::string_view key);

// Base64 text of XxteaEncrypt; empty on failure or for empty data.
std::string XxteaEncryptBase64(std::string_view key, std::string_view data);

// XxteaDecrypt of the Base64 text (read up to its first zero); empty when
// anything fails or the plain text is empty. Zero bytes inside are kept.
std::string XxteaDecryptBase64(std::string_view key, std::string_view text);

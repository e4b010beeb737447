#pragma once
// Hex text of bytes and MD5 digests of buffers and files. Thread-safe, no
// state.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/wide.h"

// Two upper-case hex digits per byte, high nibble first, no separators.
std::string BytesToHex(std::string_view bytes);
std::string BytesToHex(std::span<const unsigned char> bytes);

// 32 upper-case hex digits of the MD5 of `length` bytes at `data`. A
// negative length counts as no bytes.
std::string Md5Hex(const void* data, int32_t length);

// 32 upper-case hex digits of the MD5 of the file at the Windows path
// `path`, or "null" exactly when the file cannot be opened for reading.
// Reads the file in 64 KiB blocks, so files of any size are fine; a read
// error ends the digest where it happened.
std::string FileMd5Hex(WStringView path);

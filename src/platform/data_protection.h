#pragma once
// Data protection for the current user (CryptProtectData /
// CryptUnprotectData): a blob that only the same user of the same
// environment can turn back into the plain bytes.
//
// The blob is sealed with AES-256-GCM under a per-user key of 32 random
// bytes. As the Windows master keys live in the user's profile, the key
// lives in the environment's profile of the user, in the owner-only folder
// "%APPDATA%\Microsoft\Protect" (0700), as the owner-only file "user.key"
// (0600). It is made on first use; two processes making it at once agree on
// one key (the first one written wins). A key file that is not a regular
// file of exactly 32 bytes owned by the running user is not used.
//
// Blob layout: "PDP1", a 12-byte nonce, the description's length (2 bytes,
// little-endian) and its UTF-8 bytes, the ciphertext, the 16-byte tag. The
// tag covers everything before the ciphertext too, so the description
// cannot be changed either.
//
// Stateless apart from the key file; any thread may call.
#include <optional>
#include <string>
#include <string_view>

#include "platform/wide.h"

namespace platform {

// Protects `plain` for the running user; `description` is stored in the
// blob, readable only through CryptUnprotectData. Nothing when the key
// cannot be read or made, or the cipher fails.
[[nodiscard]] std::optional<std::string> CryptProtectData(std::string_view plain, WStringView description);

// The plain bytes of a blob that CryptProtectData made for this user, with
// its description in `description` when given. Nothing for a blob made
// under another key (another user or environment), a damaged or altered
// blob, or when the key cannot be read (no key is made here).
[[nodiscard]] std::optional<std::string> CryptUnprotectData(std::string_view blob, WString* description = nullptr);

// Windows path of the running user's key file.
[[nodiscard]] std::optional<WString> DataProtectionKeyPath();

}  // namespace platform

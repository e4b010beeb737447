/*
 * Seals byte strings with AES-256-GCM under a per-user 32-byte key file and opens them again.
 * Protection gets the key through UserKey with create set, which may make the folder and the key.
 * It then builds a header of magic, nonce, description length and description, passes the header
 * as authenticated data, and appends the ciphertext and tag. Unprotection parses the same header
 * and reads the key without creating it. It returns the plain bytes only after the tag verifies.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/env_root.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "platform/no_follow_file.h"

namespace platform {
namespace {

constexpr char kMagic[4] = {'P', 'D', 'P', '1'};
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// The description length is stored in two bytes, so 65535 is the largest that fits.
constexpr std::size_t kMaxDescriptionBytes = 0xFFFF;
constexpr char16_t kProtectFolder[] = u"\\Microsoft\\Protect";
constexpr char16_t kKeyFileName[] = u"user.key";

using Key = std::array<unsigned char, kKeyBytes>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Closes the descriptor on scope exit, so every early return in ReadKey and MakeKey releases it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<WString> ProtectFolder() {
  auto app_data = GetFolderPath(CSIDL_APPDATA | CSIDL_FLAG_CREATE);
  if (!app_data) return std::nullopt;
  return *app_data + kProtectFolder;
}

// Reads a key only from a plain file of ours: a link or a file someone else
// planted would hand the protection to them.
std::optional<Key> ReadKey(const std::filesystem::path& file) {
  Fd f{OpenExistingNoFollow(file, O_RDONLY)};
  if (f.fd < 0) return std::nullopt;
  struct stat st;
  // fstat on the open descriptor checks the very file that is read, not a name that could be
  // replaced in between. The size must be exactly 32 bytes.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size != static_cast<off_t>(kKeyBytes)) {
    return std::nullopt;
  }
  Key key;
  std::size_t got = 0;
  // Short reads are continued and EINTR is retried; end of file before 32 bytes fails.
  while (got < key.size()) {
    const ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return key;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh key beside the key file and links it into place; link()
// fails when another process was first, and then that key stands.
std::optional<Key> MakeKey(const std::filesystem::path& file) {
  Key fresh;
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return std::nullopt;
  static std::atomic<unsigned> counter{0};
  // The process id and the counter make each attempt's name distinct, so O_EXCL fails only on a
  // leftover file rather than overwriting one.
  const std::filesystem::path temp =
      file.string() + ".new" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  {
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return std::nullopt;
    // fsync comes before link, so the name never points at a key whose bytes are not yet on disk.
    if (!WriteAll(f.fd, fresh.data(), fresh.size()) || ::fsync(f.fd) != 0) {
      ::unlink(temp.c_str());
      return std::nullopt;
    }
  }
  // link, unlike rename, never replaces an existing file. The temporary name is removed either
  // way. On failure, the other process's key is read instead, and if that read fails the result is
  // nothing.
  const bool linked = ::link(temp.c_str(), file.c_str()) == 0;
  ::unlink(temp.c_str());
  if (linked) return fresh;
  return ReadKey(file);
}

// With create false, neither the folder nor the key is ever made.
std::optional<Key> UserKey(bool create) {
  const auto folder = ProtectFolder();
  if (!folder) return std::nullopt;
  if (create && !EnsurePrivateFolder(*folder)) return std::nullopt;
  const auto host_folder = ToHostPath(*folder);
  if (!host_folder) return std::nullopt;
  const std::filesystem::path file = *host_folder / std::filesystem::path(WString(kKeyFileName));
  if (auto key = ReadKey(file)) return key;
  if (!create) return std::nullopt;
  return MakeKey(file);
}

// The length is little-endian: 300 bytes are stored as 0x2C then 0x01. The header is 18 bytes plus
// the description.
std::string Header(const unsigned char* nonce, std::string_view description) {
  std::string header(kMagic, sizeof kMagic);
  header.append(reinterpret_cast<const char*>(nonce), kNonceBytes);
  header.push_back(static_cast<char>(description.size() & 0xFF));
  header.push_back(static_cast<char>((description.size() >> 8) & 0xFF));
  header.append(description);
  return header;
}

}  // namespace

std::optional<WString> DataProtectionKeyPath() {
  const auto folder = ProtectFolder();
  if (!folder) return std::nullopt;
  return *folder + u"\\" + kKeyFileName;
}

std::optional<std::string> CryptProtectData(std::string_view plain, WStringView description) {
  const std::string description_utf8 = ToUtf8(description);
  // This check runs before UserKey, so an oversized description makes no key.
  if (description_utf8.size() > kMaxDescriptionBytes) return std::nullopt;
  const auto key = UserKey(/*create=*/true);
  if (!key) return std::nullopt;
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
  std::string blob = Header(nonce, description_utf8);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // An update with a null output feeds the header as additional authenticated data, so the tag
  // covers the nonce and the description.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(blob.data()),
                        static_cast<int>(blob.size())) != 1) {
    return std::nullopt;
  }
  const std::size_t header_size = blob.size();
  // GCM output is as long as its input, so one resize places the ciphertext right after the header
  // and the tag after it.
  blob.resize(header_size + plain.size() + kTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + header_size;
  int written = 0;
  // An empty plain text skips the update, and the blob is then the header and the tag.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return std::nullopt;
  }
  int final_len = 0;
  // Any length other than plain.size() is treated as failure before the tag is fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &final_len) != 1 ||
      static_cast<std::size_t>(written + final_len) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plain.size()) != 1) {
    return std::nullopt;
  }
  return blob;
}

std::optional<std::string> CryptUnprotectData(std::string_view blob, WString* description) {
  // 4 + 12 + 2 = 18 bytes, so the shortest blob with a tag is 34 bytes.
  constexpr std::size_t kFixedHeader = sizeof kMagic + kNonceBytes + 2;
  if (blob.size() < kFixedHeader + kTagBytes || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t description_size =
      static_cast<std::size_t>(bytes[kFixedHeader - 2]) | (static_cast<std::size_t>(bytes[kFixedHeader - 1]) << 8);
  const std::size_t header_size = kFixedHeader + description_size;
  // A 40-byte blob claiming a 10-byte description needs 18 + 10 + 16 = 44 bytes and is rejected.
  if (blob.size() < header_size + kTagBytes) return std::nullopt;
  const std::size_t cipher_size = blob.size() - header_size - kTagBytes;

  const auto key = UserKey(/*create=*/false);
  if (!key) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes + sizeof kMagic) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes, static_cast<int>(header_size)) != 1) {
    return std::nullopt;
  }
  std::string plain(cipher_size, '\0');
  int written = 0;
  if (cipher_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written, bytes + header_size,
                        static_cast<int>(cipher_size)) != 1) {
    return std::nullopt;
  }
  // The tag is the only proof that key and bytes are the ones sealed.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          const_cast<unsigned char*>(bytes + header_size + cipher_size)) != 1) {
    return std::nullopt;
  }
  int final_len = 0;
  // The final step fails when the tag does not match, so a wrong key or any changed header or
  // ciphertext byte gives nothing.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &final_len) != 1) {
    return std::nullopt;
  }
  // The description is decoded only after the tag has verified it.
  if (description != nullptr) {
    *description = FromUtf8(std::string_view(blob.data() + kFixedHeader, description_size));
  }
  return plain;
}

}  // namespace platform

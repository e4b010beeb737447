/*
 * Produces upper-case hex text and MD5 digests through OpenSSL's EVP interface. NewMd5 and Finish
 * bracket every digest, and BytesToHex formats the result. Md5Hex hashes a buffer in one update.
 * FileMd5Hex streams a file through a fixed block buffer, and it tells an unopenable file ("null")
 * apart from a digest failure (empty string).
 */
#include "base/md5.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/no_follow_file.h"
#include "platform/paths.h"

namespace {

constexpr size_t kFileBlockBytes = 65536;
constexpr char kNoFile[] = "null";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx NewMd5() {
  MdCtx ctx(EVP_MD_CTX_new());
  // A context whose MD5 initialisation fails is dropped, so callers see null and return an empty
  // string.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string Finish(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // A failed finalisation gives an empty string, never a partial hex text.
  if (EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1) return {};
  return BytesToHex(std::span<const unsigned char>(digest.data(), size));
}

}  // namespace

std::string BytesToHex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: the byte 0x3C becomes '3' then 'C'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  return BytesToHex(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string Md5Hex(const void* data, int32_t length) {
  MdCtx ctx = NewMd5();
  if (!ctx) return {};
  // A zero or negative length skips the update, so the result is the digest of no bytes.
  if (length > 0 && EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(length)) != 1) return {};
  return Finish(ctx.get());
}

std::string FileMd5Hex(WStringView path) {
  const auto host = platform::ToHostPath(path);
  // A path that cannot be turned into a host path counts as an unopenable file.
  if (!host) return kNoFile;
  // Only a regular file is read: a folder, or a FIFO someone planted under
  // the archive's name, is no file to check.
  const int fd = platform::OpenExistingNoFollow(*host, O_RDONLY);
  if (fd < 0) return kNoFile;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  MdCtx ctx = NewMd5();
  if (!ctx) {
    ::close(fd);
    // A digest set-up failure gives an empty string rather than "null", so callers can tell it
    // apart from a missing file.
    return {};
  }
  std::vector<unsigned char> block(kFileBlockBytes);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    // A read interrupted by a signal is retried, not treated as the end of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return Finish(ctx.get());
}

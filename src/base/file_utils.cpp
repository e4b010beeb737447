/*
 * Bridges Windows-style file calls onto the host system. Paths pass through ToHostPath, files open
 * through link-refusing helpers, and errno values are turned into Windows error codes.
 * EnsureDirectory and ExtractResourceToFile create folders with std::filesystem.
 * ExtractResourceToFile then copies a locked module resource into a truncated file through
 * WriteAll. GetFileVersionText reads a file's version block and looks up FileVersion under the
 * block's first translation.
 */
#include "base/file_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/file_version.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Writes all of `data`; a short write goes on until everything is written or
// the system reports an error, as one WriteFile call on a disk file does.
WinError WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal that interrupts the call before anything is written is retried rather than
      // reported.
      if (errno == EINTR) continue;
      return WinErrorFromErrno(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

}  // namespace

bool EnsureDirectory(WStringView path) {
  if (path.empty()) return false;
  const auto host = ToHostPath(path);
  if (!host) return false;
  std::error_code ec;
  // A failed status query counts as not existing, so creation is attempted and its own error
  // decides the result.
  if (fs::exists(fs::status(*host, ec))) return true;
  fs::create_directories(*host, ec);
  return !ec && fs::exists(*host, ec);
}

std::uint32_t ExtractResourceToFile(HMODULE module, LPCWSTR name, WStringView target, LPCWSTR type) {
  if (module == nullptr || name == nullptr || target.empty() || type == nullptr ||
      (!IS_INTRESOURCE(type) && *type == u'\0')) {
    return 0;
  }
  const auto host = ToHostPath(target);
  if (host && host->has_parent_path()) {
    std::error_code ec;
    // Parent folders are created before the resource is looked up, so they remain even when the
    // call later returns 0 for a missing or empty resource.
    if (!fs::exists(fs::status(host->parent_path(), ec))) fs::create_directories(host->parent_path(), ec);
  }

  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return 0;
  const std::uint32_t size = SizeofResource(module, found);
  if (size == 0) return 0;
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return 0;
  const void* data = LockResource(loaded);
  if (data == nullptr) {
    FreeResource(loaded);
    return ERROR_RESOURCE_DATA_NOT_FOUND;
  }

  // An unconvertible target is reported only after the resource was found and locked, so a missing
  // resource still returns 0.
  if (!host) {
    FreeResource(loaded);
    return ERROR_PATH_NOT_FOUND;
  }
  const int fd = platform::OpenRegularNoFollow(*host, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    const WinError e = WinErrorFromErrno(errno);
    FreeResource(loaded);
    return e;
  }
  const WinError written = WriteAll(fd, static_cast<const std::uint8_t*>(data), size);
  FreeResource(loaded);
  ::close(fd);
  return written;
}

WString GetFileVersionText(WStringView file) {
  std::uint32_t handle = 0;
  const std::uint32_t size = GetFileVersionInfoSizeW(file, &handle);
  if (size == 0) return WString();
  std::vector<std::uint8_t> block(size, 0);
  if (!GetFileVersionInfoW(file, handle, size, block.data())) return WString();

  void* translation = nullptr;
  std::uint32_t length = 0;
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translation, &length) || length < 4) {
    return WString();
  }
  std::uint16_t words[2];
  // The length check above guarantees the first entry's two 16-bit words, language then code page;
  // they are copied out rather than read in place.
  std::memcpy(words, translation, sizeof words);
  const std::uint32_t lang_cp = (std::uint32_t{words[0]} << 16) | words[1];
  static const char16_t kDigits[] = u"0123456789abcdef";
  WString query = u"\\StringFileInfo\\";
  // Eight lower-case hex digits, most significant first: words 0x0409 and 0x04B0 give
  // \StringFileInfo\040904b0\FileVersion.
  for (int shift = 28; shift >= 0; shift -= 4) query.push_back(kDigits[(lang_cp >> shift) & 0xF]);
  query += u"\\FileVersion";

  void* value = nullptr;
  if (!VerQueryValueW(block.data(), query, &value, &length)) return WString();
  WString text(length, u'\0');
  // The reported length is taken as a count of WChar units and copied as bytes; the loop below
  // trims the terminating zero units.
  if (length > 0) std::memcpy(text.data(), value, length * sizeof(WChar));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

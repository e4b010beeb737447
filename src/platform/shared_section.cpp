/*
 * Maps a named, shared, read-write file mapping whose name ties a section name to the running
 * executable's path, so that processes started from the same file reach the same memory.
 * SharedImageSectionName hashes the path with SHA-256 and appends the first 16 digest bytes as
 * lowercase hex. Open resolves the path from /proc/self/exe, creates or opens the mapping by that
 * name and maps a view of the full size. The destructor unmaps the view before closing the
 * mapping.
 */
#include "platform/shared_section.h"

#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// Half a SHA-256 keeps the name short while two paths still never meet.
constexpr std::size_t kDigestBytesInName = 16;

std::string ExecutablePath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

WString SharedImageSectionName(std::string_view name, std::string_view executable) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(executable.data(), executable.size(), digest, &digest_size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text = "Local\\" + std::string(name) + ".";
  for (std::size_t i = 0; i < kDigestBytesInName && i < digest_size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return FromUtf8(text);
}

std::unique_ptr<SharedImageSection> SharedImageSection::Open(std::string_view name, std::size_t bytes) {
  const std::string executable = ExecutablePath();
  // A failed read of /proc/self/exe yields an empty path here, so both cases report an invalid
  // parameter.
  if (executable.empty() || bytes == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  KernelHandle mapping = CreateFileMappingW(nullptr, PAGE_READWRITE | SEC_COMMIT, 0, static_cast<DWORD>(bytes),
                                            SharedImageSectionName(name, executable));
  if (mapping == nullptr) return nullptr;
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
  if (view == nullptr) {
    // The error is saved before CloseHandle and set again so the caller reads why the view failed.
    const DWORD error = GetLastError();
    CloseHandle(mapping);
    SetLastError(error);
    return nullptr;
  }
  return std::unique_ptr<SharedImageSection>(new SharedImageSection(mapping, view, bytes));
}

SharedImageSection::~SharedImageSection() {
  UnmapViewOfFile(view_);
  CloseHandle(mapping_);
}

}  // namespace platform

#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace platform {
namespace {

// A folder above the private one: others cannot rename or replace what it
// holds.
bool SafeAncestor(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_write || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

bool EnsurePrivateFolder(WStringView path) {
  const auto host = ToHostPath(path);
  if (!host) return false;
  std::error_code ec;
  std::filesystem::create_directories(*host, ec);
  struct stat st;
  if (lstat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 0777) != 0700 && chmod(host->c_str(), 0700) != 0) return false;
  // The path's folders as the host resolves them: a link above the folder
  // is followed to where it really lies, and that is what must be safe.
  const std::filesystem::path real = std::filesystem::canonical(*host, ec);
  if (ec) return false;
  for (std::filesystem::path p = real.parent_path(); !p.empty(); p = p.parent_path()) {
    if (stat(p.c_str(), &st) != 0 || !SafeAncestor(st)) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

std::optional<WString> CreateUniquePrivateFolder(WStringView parent, WStringView name_prefix) {
  const auto host_parent = ToHostPath(parent);
  if (!host_parent || name_prefix.find_first_of(u"\\/") != WStringView::npos) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*host_parent, ec);
  std::string pattern = (*host_parent / (ToUtf8(name_prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return ToWindowsPath(std::filesystem::path(pattern));
}

}  // namespace platform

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

bool OwnedByUserOrRoot(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

bool NoOtherWriter(const struct stat& st) { return OwnedByUserOrRoot(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Every folder from `from` up to the root is a SafeAncestor.
bool SafeAncestors(std::filesystem::path from) {
  struct stat st;
  for (std::filesystem::path p = std::move(from); !p.empty(); p = p.parent_path()) {
    if (stat(p.c_str(), &st) != 0 || !SafeAncestor(st)) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

}  // namespace

bool OnlyUserCanChangeFile(WStringView path) {
  const auto host = ToHostPath(path);
  if (!host) return false;
  // Others may neither add files to the folder nor replace it.
  const auto safe_folder = [](const std::filesystem::path& folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !NoOtherWriter(st)) return false;
    return folder == folder.root_path() || SafeAncestors(folder.parent_path());
  };
  std::error_code ec;
  const std::filesystem::path named_folder = std::filesystem::canonical(host->parent_path(), ec);
  if (ec || !safe_folder(named_folder)) return false;
  // A link is judged by what it points at, too.
  const std::filesystem::path real = std::filesystem::canonical(*host, ec);
  if (ec) return false;
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !NoOtherWriter(st)) return false;
  return real.parent_path() == named_folder || safe_folder(real.parent_path());
}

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
  return SafeAncestors(real.parent_path());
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

/*
 * Helpers for running test children as the non-root user "nobody". FindUnprivilegedUser looks the
 * user up, BecomeUser drops to it, GiveTree and ProgramOpenToAll make files reachable for it, and
 * SharedFolder makes a passable folder under /tmp.
 */
#include "support/unprivileged_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "support/temp_dir.h"

namespace test_support {
namespace fs = std::filesystem;

std::optional<UnprivilegedUser> FindUnprivilegedUser() {
  const passwd* pw = getpwnam("nobody");
  // A "nobody" that maps to uid 0 would pass every permission check, so it counts as absent.
  if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return UnprivilegedUser{pw->pw_uid, pw->pw_gid, pw->pw_name};
}

bool BecomeUser(const UnprivilegedUser& user) {
  const gid_t groups[] = {user.gid};
  if (setgroups(1, groups) != 0) return false;
  if (setresgid(user.gid, user.gid, user.gid) != 0) return false;
  if (setresuid(user.uid, user.uid, user.uid) != 0) return false;
  // Success also needs the ids to read back as the user's and an attempt to become root again to
  // fail, which shows the drop cannot be undone.
  return getuid() == user.uid && geteuid() == user.uid && setresuid(0, 0, 0) != 0;
}

bool GiveTree(const fs::path& top, const UnprivilegedUser& user) {
  // The iterator below yields only entries under `top`, so `top` is handed over first. An
  // iteration error ends the walk with false.
  if (lchown(top.c_str(), user.uid, user.gid) != 0) return false;
  std::error_code ec;
  bool all = true;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (lchown(it->path().c_str(), user.uid, user.gid) != 0) all = false;
  }
  return all && !ec;
}

fs::path ProgramOpenToAll(const fs::path& program, const fs::path& folder) {
  const fs::path target = folder / program.filename();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The sanitized program is hundreds of megabytes: linked, not copied,
  // where that can be.
  fs::create_hard_link(program, target, ec);
  // A failed hard link falls back to a copy. copy_file clears `ec` when it succeeds, so only a
  // failed copy or a failed permission change returns empty.
  if (ec && !fs::copy_file(program, target, fs::copy_options::overwrite_existing, ec)) return {};
  constexpr fs::perms kOpenToAll = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(target, kOpenToAll, fs::perm_options::add, ec);
  return ec ? fs::path() : target;
}

SharedFolder::SharedFolder() {
  std::string pattern = "/tmp/pelrin-shared-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the created path.
  if (mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
}

SharedFolder::~SharedFolder() {
  if (path_.empty()) return;
  RemoveNamedObjectsBelow(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace test_support

#include "platform/env_root.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

std::optional<uid_t> UidFromEnv(const char* name) {
  auto v = GetSetting(name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  unsigned long id = std::strtoul(v->c_str(), &end, 10);
  if (end == v->c_str() || *end != '\0') return std::nullopt;
  return static_cast<uid_t>(id);
}

// The real user and group ids of process `pid` from the kernel's own /proc
// (never a test's host root: the answer decides what root gives up).
std::optional<std::pair<uid_t, gid_t>> RealIdsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  for (std::string line; std::getline(status, line);) {
    unsigned long id = 0;
    if (std::sscanf(line.c_str(), "Uid: %lu", &id) == 1) uid = static_cast<uid_t>(id);
    if (std::sscanf(line.c_str(), "Gid: %lu", &id) == 1) gid = static_cast<gid_t>(id);
  }
  if (!uid || !gid) return std::nullopt;
  return std::make_pair(*uid, *gid);
}

// The group of the one who asked for root on behalf of `uid`, for a user
// with no passwd entry: sudo names it in SUDO_GID; pkexec replaces itself by
// this program, so its caller is this process's parent, taken only while it
// still runs as that user.
std::optional<gid_t> CallersGroup(uid_t uid, bool by_sudo) {
  std::optional<gid_t> gid;
  if (by_sudo) {
    gid = UidFromEnv("SUDO_GID");
  } else if (auto parent = RealIdsOf(getppid()); parent && parent->first == uid) {
    gid = parent->second;
  }
  if (gid && *gid == 0) return std::nullopt;  // root's group is what is given up
  return gid;
}

InvokingUser LookUpInvokingUser() {
  InvokingUser u;
  uid_t uid = geteuid();
  bool by_sudo = false;
  if (uid == 0) {
    if (auto s = UidFromEnv("SUDO_UID"); s && *s != 0) {
      uid = *s;
      u.on_behalf = true;
      by_sudo = true;
    } else if (auto p = UidFromEnv("PKEXEC_UID"); p && *p != 0) {
      uid = *p;
      u.on_behalf = true;
    }
  }
  u.uid = uid;
  u.gid = getegid();
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) {
    u.name = pw.pw_name;
    u.home = pw.pw_dir;
    u.gid = pw.pw_gid;
  } else if (u.on_behalf) {
    // The effective group is root's own, which must not go with the user.
    const auto caller = CallersGroup(uid, by_sudo);
    u.group_known = caller.has_value();
    if (caller) u.gid = *caller;
  }
  if (u.name.empty()) u.name = "user" + std::to_string(uid);
  if (!u.on_behalf) {
    if (const char* h = std::getenv("HOME"); h && *h) u.home = h;
  }
  if (u.home.empty()) u.home = "/tmp";
  return u;
}

// Creates p and its missing parents, each handed to the invoking user.
void MakeDir(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return;
  if (p.has_parent_path() && p.parent_path() != p) MakeDir(p.parent_path());
  if (fs::create_directory(p, ec)) GiveToInvokingUser(p);
}

// The folders every Windows installation has, relative to drive C:.
void LayOutDriveC(const fs::path& c, const std::string& user) {
  const fs::path profile = c / "Users" / user;
  const char* const kFolders[] = {
      "Windows/System32",
      "Windows/Temp",
      "Program Files",
      "Program Files (x86)",
      "ProgramData/Microsoft/Windows/Start Menu/Programs",
      "Users/Public/Desktop",
  };
  for (const char* f : kFolders) MakeDir(c / f);
  const char* const kProfileFolders[] = {
      "AppData/Local/Temp",
      "AppData/LocalLow",
      "AppData/Roaming/Microsoft/Windows/Start Menu/Programs",
      "Desktop",
      "Documents",
      "Downloads",
  };
  for (const char* f : kProfileFolders) MakeDir(profile / f);
}

void LayOut(const fs::path& root) {
  std::error_code ec;
  MakeDir(root);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path dos = root / "dosdevices";
  MakeDir(dos);
  MakeDir(root / "drive_c");
  const fs::path c_link = dos / "c:";
  if (!fs::exists(fs::symlink_status(c_link, ec))) {
    fs::create_directory_symlink("../drive_c", c_link, ec);
    if (!ec) {
      // lchown: the link itself, not drive_c.
      if (GetInvokingUser().on_behalf) {
        [[maybe_unused]] int r = lchown(c_link.c_str(), GetInvokingUser().uid, GetInvokingUser().gid);
      }
    }
  }
  LayOutDriveC(dos / "c:", GetInvokingUser().name);
}

std::mutex g_user_mutex;
std::optional<InvokingUser> g_user;  // guarded by g_user_mutex
std::atomic<bool> g_started_elevated{false};

// The user's supplementary groups, at least its primary group.
std::vector<gid_t> GroupsOf(const InvokingUser& user) {
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(count));
  if (groups.empty()) groups.push_back(user.gid);
  return groups;
}

constexpr char kEnvRootSetting[] = "PELRIN_WINROOT";

// The root the user named, resolved against the current folder when it is
// relative. Kept as named when the current folder cannot be read.
fs::path AbsoluteRoot(const std::string& named) {
  const fs::path root(named);
  if (root.is_absolute()) return root;
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  return ec ? root : absolute;
}

}  // namespace

const InvokingUser& GetInvokingUser() {
  std::lock_guard lock(g_user_mutex);
  if (!g_user) g_user = LookUpInvokingUser();
  return *g_user;
}

RootDrop GiveUpRootForInvokingUser() {
  if (geteuid() != 0) return RootDrop::kNotRoot;
  g_started_elevated.store(true);
  InvokingUser user = LookUpInvokingUser();
  if (!user.on_behalf) return RootDrop::kStaysRoot;
  if (!user.group_known) return RootDrop::kNoGroup;
  const std::vector<gid_t> groups = GroupsOf(user);
  // Groups first and the user id last: once the user id is gone, the right
  // to change groups is gone with it.
  if (setgroups(groups.size(), groups.data()) != 0) return RootDrop::kFailed;
  if (setresgid(user.gid, user.gid, user.gid) != 0) return RootDrop::kFailed;
  if (setresuid(user.uid, user.uid, user.uid) != 0) return RootDrop::kFailed;
  // Irrevocable: no saved id may lead back.
  if (setresuid(0, 0, 0) == 0 || getuid() != user.uid || geteuid() != user.uid || getegid() != user.gid) {
    return RootDrop::kFailed;
  }
  // Changing the ids made the process undumpable, which would keep the user
  // from its own core files and debuggers; it holds nothing of root's.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  // Children and the settings that follow HOME see the user's own.
  setenv("HOME", user.home.c_str(), 1);
  setenv("USER", user.name.c_str(), 1);
  setenv("LOGNAME", user.name.c_str(), 1);
  user.on_behalf = false;  // from now on the process is that user
  std::lock_guard lock(g_user_mutex);
  g_user = std::move(user);
  return RootDrop::kDropped;
}

bool StartedElevated() { return g_started_elevated.load() || geteuid() == 0; }

void AnchorEnvRoot() {
  const std::optional<std::string> named = GetSetting(kEnvRootSetting);
  if (!named) return;
  const fs::path root = AbsoluteRoot(*named);
  if (root.native() != *named) setenv(kEnvRootSetting, root.c_str(), 1);
}

fs::path EnvRoot() {
  fs::path root;
  if (auto v = GetSetting(kEnvRootSetting)) {
    root = AbsoluteRoot(*v);
  } else {
    root = fs::path(GetInvokingUser().home) / ".local/share/pelrin-win";
  }
  root = root.lexically_normal();
  if (root.has_filename() == false && root.has_parent_path()) root = root.parent_path();
  // Never destroyed: a worker thread may still ask for the root while the
  // process exits (a refused second installer ends during its start-up
  // lookups), after static destructors ran.
  static auto* mu = new std::mutex();
  static auto* laid_out = new std::set<fs::path>();
  std::lock_guard lock(*mu);
  if (laid_out->insert(root).second) LayOut(root);
  return root;
}

fs::path EnvSubdir(const char* name) {
  fs::path p = EnvRoot() / name;
  std::error_code ec;
  if (!fs::is_directory(p, ec)) {
    MakeDir(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return p;
}

void GiveToInvokingUser(const fs::path& host_path) {
  const InvokingUser& u = GetInvokingUser();
  if (!u.on_behalf) return;
  [[maybe_unused]] int r = lchown(host_path.c_str(), u.uid, u.gid);
}

}  // namespace platform

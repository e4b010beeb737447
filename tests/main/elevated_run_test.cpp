// The program started as root on behalf of an unprivileged user (as sudo or
// pkexec start it). The environment belongs to that user, who may have put
// links anywhere in it; the program must not follow them with root's rights.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/privilege.h"
#include "platform/env_root.h"
#include "platform/signal_dispositions.h"
#include "support/proc_files.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"
#include "support/wait_for.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;

constexpr char kRootOnlyText[] = "root's own line\n";
// A command-line value that would forge a log line if written raw.
constexpr char kForgingValue[] = "{\"app_id\":\"x\"}\n[01-01 00:00:00.000] [1.1][main]: forged";

using test_support::FindUnprivilegedUser;
using test_support::SharedFolder;
using test_support::UnprivilegedUser;

uid_t OwnerOf(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The exit code of a run whose install task got no component list.
constexpr int kNoComponentList = 1;
// The exit code of a run that could not give up root for its user.
constexpr int kCannotDropRoot = 112;
// The exit code of a run stopped before its task.
constexpr int kCancelled = 102;

// The real user id of a running process, as /proc shows it; -1 when it
// cannot be read.
uid_t RealUserOf(pid_t pid) {
  const std::string ids = test_support::ProcessStatusField(pid, "Uid");
  return ids.empty() ? static_cast<uid_t>(-1) : static_cast<uid_t>(std::stoul(ids));
}

// True once the child `pid` has ended (it is left to be reaped).
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class ElevatedRun : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the program must be started as root for another user";
    auto found = FindUnprivilegedUser();
    if (!found) GTEST_SKIP() << "no unprivileged user \"nobody\" on this machine";
    user_ = *found;
    ASSERT_FALSE(folder_.path().empty());
    // The program itself, where the user can reach it once it is that user.
    program_ = test_support::ProgramOpenToAll(PELRIN_INSTALL_PROGRAM, folder_.path());
    ASSERT_FALSE(program_.empty());
    // Root's own: a folder and a file the user may not touch.
    root_only_ = folder_.path() / "root-only";
    fs::create_directory(root_only_);
    fs::permissions(root_only_, fs::perms::owner_all);
    root_file_ = root_only_ / "secret";
    test_support::WriteFile(root_file_, kRootOnlyText);
    fs::permissions(root_file_, fs::perms::owner_read | fs::perms::owner_write);
    // The user's environment root.
    winroot_ = folder_.path() / "winroot";
    fs::create_directory(winroot_);
    profile_ = winroot_ / "drive_c" / "Users" / user_.name;
    log_file_ = profile_ / "AppData/Local/Temp/Velmora/Pelrin/pelrin_install.log";
  }

  // Throws the user's environment root away, with the named objects its runs
  // made (they live outside it, in the shared-memory folder), and makes an
  // empty one that belongs to the user.
  void MakeFreshUserRoot() {
    std::error_code ec;
    test_support::RemoveNamedObjectsBelow(winroot_);
    fs::remove_all(winroot_, ec);
    fs::create_directory(winroot_);
  }

  // What a run adds to the test's own environment and where its errors go.
  struct RunOptions {
    std::vector<std::string> extra_env;
    // SUDO_* as sudo sets them; none: sudo for the user.
    std::optional<std::vector<std::string>> sudo;
    // The file the program's stderr goes to; empty: the test's own.
    fs::path errors;
  };

  // Starts the program as root with SUDO_UID naming the user, as `options`
  // say; its process id, or -1.
  pid_t StartForUser(const std::vector<std::string>& args, const RunOptions& options = {}) {
    const std::vector<std::string>& extra_env = options.extra_env;
    const std::optional<std::vector<std::string>>& sudo = options.sudo;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      // The test's own temporary folder is closed to the user.
      if (v.starts_with("SUDO_") || v.starts_with("PKEXEC_UID=") || v.starts_with("PELRIN_WINROOT=") ||
          v.starts_with("PELRIN_BACKEND_URL=") || v.starts_with("TMPDIR=")) {
        continue;
      }
      env.emplace_back(v);
    }
    if (sudo) {
      env.insert(env.end(), sudo->begin(), sudo->end());
    } else {
      env.push_back("SUDO_UID=" + std::to_string(user_.uid));
      env.push_back("SUDO_GID=" + std::to_string(user_.gid));
      env.push_back("SUDO_USER=" + user_.name);
    }
    env.push_back("PELRIN_WINROOT=" + winroot_.string());
    env.push_back("PELRIN_BACKEND_URL=https://127.0.0.1:1");  // refused at once
    env.push_back("PELRIN_TESTING_UPDATE_RETRY_MS=10");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv_text{program_.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.errors.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    pid_t pid = 0;
    const platform::DefaultSignalsSpawnAttr started_as_by_a_user;
    const int spawned =
        posix_spawn(&pid, program_.c_str(), &actions, started_as_by_a_user.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }

  // Runs the program as StartForUser does to its end; its exit status
  // (kNoComponentList: without a backend the install task gets no list).
  int RunForUser(const std::vector<std::string>& args, const RunOptions& options = {}) {
    const pid_t pid = StartForUser(args, options);
    return pid < 0 ? -1 : WaitForEnd(pid);
  }

  static int WaitForEnd(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void ExpectRootFilesUntouched() {
    EXPECT_EQ(test_support::ReadFile(root_file_), kRootOnlyText);
    EXPECT_EQ(OwnerOf(root_file_), 0u);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(root_only_)) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"secret"});
  }

  // What the program made in the environment belongs to the user.
  void ExpectRanAsUser() {
    const fs::path made = winroot_ / "dosdevices";
    ASSERT_TRUE(fs::exists(fs::symlink_status(made))) << "the program did not run";
    EXPECT_EQ(OwnerOf(made), user_.uid);
  }

  UnprivilegedUser user_{};
  SharedFolder folder_;
  fs::path program_, root_only_, root_file_, winroot_, profile_, log_file_;
};

// Runs `check` in a forked child (giving up root cannot be undone in this
// process) and returns its exit status.
template <typename Check>
int InChild(Check check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ElevatedRun, RootIsGivenUpForGoodAndStillCountsAsElevated) {
  const UnprivilegedUser user = user_;
  const int status = InChild([&user] {
    setenv("SUDO_UID", std::to_string(user.uid).c_str(), 1);
    unsetenv("PKEXEC_UID");
    if (platform::GiveUpRootForInvokingUser() != platform::RootDrop::kDropped) return 10;
    if (getuid() != user.uid || geteuid() != user.uid || getgid() != user.gid || getegid() != user.gid) return 11;
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) return 12;
    gid_t groups[256];
    const int count = getgroups(256, groups);
    for (int i = 0; i < count; ++i) {
      if (groups[i] == 0) return 13;
    }
    if (!platform::StartedElevated() || !IsProcessElevated()) return 14;
    const platform::InvokingUser& now = platform::GetInvokingUser();
    if (now.uid != user.uid || now.on_behalf || now.name != user.name) return 15;
    const char* home = std::getenv("HOME");
    const char* name = std::getenv("USER");
    if (home == nullptr || now.home != home || name == nullptr || user.name != name) return 16;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ElevatedRun, RootForNobodyStaysRoot) {
  const int status = InChild([] {
    unsetenv("SUDO_UID");
    unsetenv("PKEXEC_UID");
    if (platform::GiveUpRootForInvokingUser() != platform::RootDrop::kStaysRoot) return 10;
    if (geteuid() != 0 || !IsProcessElevated()) return 11;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A user id with no passwd entry, and a group id that is not root's.
struct UnlistedUser {
  uid_t uid;
  gid_t gid;
};
std::optional<UnlistedUser> FindUnlistedUser() {
  for (uid_t uid = 61001; uid < 61500; ++uid) {
    if (getpwuid(uid) == nullptr) return UnlistedUser{uid, static_cast<gid_t>(uid + 7)};
  }
  return std::nullopt;
}

// True when the process holds no group of root's: real, effective, saved or
// supplementary.
bool HoldsNoRootGroup() {
  gid_t real = 0, effective = 0, saved = 0;
  if (getresgid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0) return false;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  for (int i = 0; i < count; ++i) {
    if (groups[i] == 0) return false;
  }
  return count >= 0;
}

// Run through sudo or pkexec for a user id that has no passwd entry, root's
// group must not go along: the caller's group is taken, and without one the
// program refuses to run as that user.
TEST(ElevatedRunUnlisted, GroupComesFromTheCallerOrTheDropIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: giving up root is what is tested";
  const auto found = FindUnlistedUser();
  if (!found) GTEST_SKIP() << "every probed user id has a passwd entry";
  const UnlistedUser user = *found;

  EXPECT_EQ(InChild([user] {
              setenv("SUDO_UID", std::to_string(user.uid).c_str(), 1);
              setenv("SUDO_GID", std::to_string(user.gid).c_str(), 1);
              unsetenv("PKEXEC_UID");
              if (platform::GiveUpRootForInvokingUser() != platform::RootDrop::kDropped) return 10;
              if (getuid() != user.uid || getgid() != user.gid || !HoldsNoRootGroup()) return 11;
              return 0;
            }),
            0)
      << "sudo with SUDO_GID";

  for (const char* sudo_gid : {"", "0"}) {
    EXPECT_EQ(InChild([user, sudo_gid] {
                setenv("SUDO_UID", std::to_string(user.uid).c_str(), 1);
                if (*sudo_gid != '\0') {
                  setenv("SUDO_GID", sudo_gid, 1);
                } else {
                  unsetenv("SUDO_GID");
                }
                unsetenv("PKEXEC_UID");
                if (platform::GiveUpRootForInvokingUser() != platform::RootDrop::kNoGroup) return 10;
                return geteuid() == 0 ? 0 : 11;
              }),
              0)
        << "sudo with SUDO_GID \"" << sudo_gid << "\"";
  }

  // pkexec: the caller runs as the user and starts the program as root. The
  // caller keeps root as its saved id only so that the child can take it
  // back, as pkexec's set-uid start does.
  EXPECT_EQ(InChild([user] {
              if (setresgid(user.gid, user.gid, 0) != 0 || setresuid(user.uid, user.uid, 0) != 0) return 20;
              return InChild([user] {
                if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0 || setgroups(0, nullptr) != 0) return 21;
                unsetenv("SUDO_UID");
                unsetenv("SUDO_GID");
                setenv("PKEXEC_UID", std::to_string(user.uid).c_str(), 1);
                if (platform::GiveUpRootForInvokingUser() != platform::RootDrop::kDropped) return 22;
                if (getuid() != user.uid || getgid() != user.gid || !HoldsNoRootGroup()) return 23;
                return 0;
              });
            }),
            0)
      << "pkexec";

  // pkexec whose caller is gone (or is not the user): nothing tells the group.
  EXPECT_EQ(InChild([user] {
              unsetenv("SUDO_UID");
              unsetenv("SUDO_GID");
              setenv("PKEXEC_UID", std::to_string(user.uid).c_str(), 1);
              return platform::GiveUpRootForInvokingUser() == platform::RootDrop::kNoGroup ? 0 : 10;
            }),
            0)
      << "pkexec from a caller that is not the user";
}

TEST_F(ElevatedRun, LogFileLinkedToARootFileIsNotWritten) {
  fs::create_directories(log_file_.parent_path());
  fs::create_symlink(root_file_, log_file_);
  ASSERT_TRUE(test_support::GiveTree(winroot_, user_));
  EXPECT_EQ(RunForUser({"--from-source", kForgingValue}), kNoComponentList);
  ExpectRanAsUser();
  ExpectRootFilesUntouched();
}

TEST_F(ElevatedRun, LinkedEnvironmentFoldersLeadNowhere) {
  struct Case {
    const char* name;
    fs::path link;
  } cases[] = {
      {"registry", winroot_ / "registry"},
      {"drive_c", winroot_ / "drive_c"},
      {"log folder", log_file_.parent_path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFreshUserRoot();
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(root_only_, c.link);
    ASSERT_TRUE(test_support::GiveTree(winroot_, user_));
    RunForUser({"--from-source", kForgingValue});
    ExpectRanAsUser();
    ExpectRootFilesUntouched();
  }
}

TEST_F(ElevatedRun, OwnLogGetsOneLinePerEntry) {
  fs::create_directories(winroot_);
  ASSERT_TRUE(test_support::GiveTree(winroot_, user_));
  ASSERT_EQ(RunForUser({"--from-source", kForgingValue}), kNoComponentList);
  ExpectRanAsUser();
  EXPECT_EQ(OwnerOf(log_file_), user_.uid);
  const std::string log = test_support::ReadFile(log_file_);
  EXPECT_NE(log.find("\\n[01-01 00:00:00.000] [1.1][main]: forged"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[01-01 00:00:00.000]"), std::string::npos) << log;
}

// A test hook given in root's environment (as `sudo -E` passes it on) acts
// only as the user the program runs for: the file the pause at the start
// makes is that user's, and where the user may not write it is not made.
TEST_F(ElevatedRun, PauseAtTheStartActsAsTheUser) {
  const fs::path user_folder = folder_.path() / "user-owned";
  fs::create_directory(user_folder);
  ASSERT_EQ(chown(user_folder.c_str(), user_.uid, user_.gid), 0);
  struct Case {
    const char* name;
    fs::path file;
    bool made;
  } cases[] = {
      {"in the user's folder", user_folder / "paused", true},
      {"in root's folder", root_only_ / "paused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFreshUserRoot();
    ASSERT_TRUE(test_support::GiveTree(winroot_, user_));
    RunOptions paused;
    paused.extra_env = {"PELRIN_TESTING_PAUSE_AT=program_start", "PELRIN_TESTING_PAUSE_FILE=" + c.file.string()};
    const pid_t pid = StartForUser({}, paused);
    ASSERT_GT(pid, 0);
    // The pause waits for a stop; one that comes before it is kept for it.
    // A file that is made shows the pause; otherwise the program's giving
    // up root comes before it.
    EXPECT_TRUE(test_support::WaitFor([&] {
      return HasEnded(pid) || (c.made ? fs::exists(fs::symlink_status(c.file)) : RealUserOf(pid) == user_.uid);
    }));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForEnd(pid), kCancelled);
    ExpectRanAsUser();
    ExpectRootFilesUntouched();
    if (c.made) {
      ASSERT_TRUE(fs::exists(fs::symlink_status(c.file)));
      EXPECT_EQ(OwnerOf(c.file), user_.uid);
    }
  }
}

// Root that cannot be given up ends the run before it touches anything,
// with a code of its own (not an install task's), and stderr says why (the
// user's log is not open yet).
TEST_F(ElevatedRun, RootThatCannotBeGivenUpEndsWithItsOwnCode) {
  const auto unlisted = FindUnlistedUser();
  if (!unlisted) GTEST_SKIP() << "every probed user id has a passwd entry";
  const fs::path errors = folder_.path() / "errors";
  for (const char* sudo_gid : {"", "SUDO_GID=0"}) {
    SCOPED_TRACE(sudo_gid);
    std::vector<std::string> sudo{"SUDO_UID=" + std::to_string(unlisted->uid)};
    if (*sudo_gid != '\0') sudo.emplace_back(sudo_gid);
    RunOptions unlisted_user;
    unlisted_user.sudo = sudo;
    unlisted_user.errors = errors;
    EXPECT_EQ(RunForUser({}, unlisted_user), kCannotDropRoot);
    EXPECT_NE(test_support::ReadFile(errors).find("(uid " + std::to_string(unlisted->uid) + ")"), std::string::npos)
        << test_support::ReadFile(errors);
    EXPECT_FALSE(fs::exists(fs::symlink_status(winroot_ / "dosdevices"))) << "the program ran";
  }
}

}  // namespace

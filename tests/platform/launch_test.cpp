#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "platform/env_root.h"
#include "platform/launch.h"
#include "support/child_process.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

const fs::path kHelper = PELRIN_PROCESS_HELPER;

WString HelperPath() { return ToWindowsPath(kHelper); }

// What the helper's "record" mode wrote: its settings and its arguments.
struct Record {
  std::map<std::string, std::string> values;
  std::vector<std::string> args;
};

Record ReadRecord(const fs::path& file) {
  Record r;
  std::istringstream in(test_support::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "arg") {
      r.args.push_back(line.substr(eq + 1));
    } else {
      r.values[key] = line.substr(eq + 1);
    }
  }
  return r;
}

Record RunAndRecord(const WString& command_line, const LaunchOptions& options, const fs::path& out) {
  LaunchResult r = CreateProcess(u"", command_line, options);
  EXPECT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_TRUE(test_support::WaitForFile(out));
  if (r.process) r.process.Wait(INFINITE);
  return ReadRecord(out);
}

// The signals of a /proc signal mask (hexadecimal, bit n - 1 for signal n)
// that a program can see: the C library keeps those between 32 and
// SIGRTMIN for itself, and posix_spawn leaves them ignored in a child of a
// process with threads.
uint64_t UserSignals(const std::string& hex_mask) {
  uint64_t mask = std::stoull(hex_mask, nullptr, 16);
  for (int signal_number = 32; signal_number < SIGRTMIN; ++signal_number) mask &= ~(uint64_t{1} << (signal_number - 1));
  return mask;
}

// A stand-in for xdg-open on PATH that writes its arguments to `log`.
void InstallFakeOpener(const fs::path& bin, const fs::path& log) {
  fs::create_directories(bin);
  test_support::WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + log.string() + ".part\"\nmv \"" +
                                                log.string() + ".part\" \"" + log.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
}

}  // namespace

TEST(CreateProcess, PassesTheSplitArgumentsFolderAndNoDescriptors) {
  test_support::TempDir tmp;
  const fs::path out = tmp.path() / "record.txt";
  // An inheritable descriptor that the child must not get.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  LaunchOptions options;
  options.directory = ToWindowsPath(tmp.path());
  Record rec = RunAndRecord(HelperPath() + u" record " + ToWindowsPath(out) + u" \"a b\" c\\\"d \"\"", options, out);
  close(leak);
  EXPECT_EQ(rec.args, (std::vector<std::string>{ToUtf8(HelperPath()), "record", ToUtf8(ToWindowsPath(out)), "a b",
                                                 "c\"d", ""}));
  EXPECT_EQ(rec.values["cwd"], tmp.path().string());
  EXPECT_EQ(rec.values["extra_fds"], "0");
  EXPECT_EQ(rec.values["own_session"], "0");
  EXPECT_EQ(rec.values["uid"], std::to_string(getuid()));
}

// Whatever the starting process ignores or blocks (an in-process server
// ignores SIGPIPE; the program ignores it too and blocks its stop signals
// for a moment at start) is not handed on: programs the installer starts,
// and programs a test starts, get every signal at its default and none
// blocked, as a user's shell starts them.
TEST(CreateProcess, ProgramsStartWithDefaultSignals) {
  test_support::TempDir tmp;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before_pipe {};
  struct sigaction before_hangup {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before_pipe), 0);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before_hangup), 0);
  sigset_t stops;
  sigset_t before_mask;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before_mask), 0);

  const fs::path launched = tmp.path() / "launched.txt";
  Record by_launch = RunAndRecord(HelperPath() + u" record " + ToWindowsPath(launched), LaunchOptions{}, launched);
  const fs::path by_test_file = tmp.path() / "by_test.txt";
  test_support::ChildProcess child(kHelper.string(), {"record", ToUtf8(ToWindowsPath(by_test_file))});
  EXPECT_EQ(child.Wait(), 0);
  Record by_test = ReadRecord(by_test_file);

  pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
  sigaction(SIGHUP, &before_hangup, nullptr);
  sigaction(SIGPIPE, &before_pipe, nullptr);
  for (Record* r : {&by_launch, &by_test}) {
    EXPECT_EQ(UserSignals(r->values["SigIgn"]), 0u) << r->values["SigIgn"];
    EXPECT_EQ(UserSignals(r->values["SigBlk"]), 0u) << r->values["SigBlk"];
  }
}

TEST(CreateProcess, DetachedStartsInANewSession) {
  test_support::TempDir tmp;
  const fs::path out = tmp.path() / "record.txt";
  LaunchOptions options;
  options.detached = true;
  Record rec = RunAndRecord(HelperPath() + u" record " + ToWindowsPath(out), options, out);
  EXPECT_EQ(rec.values["own_session"], "1");
}

TEST(CreateProcess, ReportsWindowsErrors) {
  test_support::TempDir tmp;
  test_support::WriteFile(tmp.path() / "data.txt", "not a program");
  const WString folder = ToWindowsPath(tmp.path());
  struct Case {
    WString application, command_line, directory;
    WinError error;
  } cases[] = {
      {u"", u"", u"", ERROR_FILE_NOT_FOUND},
      {u"", folder + u"\\missing.exe", u"", ERROR_FILE_NOT_FOUND},
      {u"", folder + u"\\no\\such\\dir\\x.exe", u"", ERROR_PATH_NOT_FOUND},
      {u"", u"no-such-program-anywhere", u"", ERROR_FILE_NOT_FOUND},
      {u"", HelperPath() + u" exit 0", folder + u"\\nowhere", ERROR_DIRECTORY},
      {folder + u"\\data.txt", u"data.txt", u"", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    LaunchOptions options;
    options.directory = c.directory;
    LaunchResult r = CreateProcess(c.application, c.command_line, options);
    EXPECT_EQ(r.error, c.error) << ToUtf8(c.command_line);
    EXPECT_FALSE(r.process);
  }
}

TEST(CreateProcess, UnelevatedDropsToTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The invoking user is looked up once per process, and this one runs on
  // behalf of nobody from here on.
  if (!test_support::RunsAlone()) return;
  // Before anything asks who the invoking user is: run on behalf of nobody.
  test_support::ScopedSetting on_behalf_of_nobody("SUDO_UID", "65534");
  ASSERT_TRUE(GetInvokingUser().on_behalf);
  test_support::TempDir tmp;
  // The child, as nobody, must reach its output folder and the environment
  // root through the test processes' owner-only scratch folders
  // (support/test_main.cpp; a case run alone is a child of its binary run
  // whole, with its scratch folder inside the parent's).
  fs::permissions(tmp.path(), fs::perms::all);
  const fs::path tmpdir = std::getenv("TMPDIR");
  for (fs::path p = tmpdir; p != p.parent_path(); p = p.parent_path()) {
    if (p == tmpdir || p.filename().string().starts_with("pelrin-root-")) {
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
  }
  // Nobody may not be allowed into the checkout's folder (a clone under
  // /root): the child runs a copy of the helper from the shared folder.
  const fs::path helper = tmp.path() / kHelper.filename();
  fs::copy_file(kHelper, helper);
  fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const WString helper_path = ToWindowsPath(helper);
  const fs::path out = tmp.path() / "record.txt";
  LaunchOptions options;
  options.unelevated = true;
  Record rec = RunAndRecord(helper_path + u" record " + ToWindowsPath(out), options, out);
  EXPECT_EQ(rec.values["uid"], "65534");

  const fs::path out2 = tmp.path() / "record2.txt";
  Record elevated = RunAndRecord(helper_path + u" record " + ToWindowsPath(out2), LaunchOptions{}, out2);
  EXPECT_EQ(elevated.values["uid"], "0");
}

TEST(ShellOpen, RunsProgramsWithTheirParameters) {
  test_support::TempDir tmp;
  const fs::path out = tmp.path() / "record.txt";
  LaunchResult r = ShellOpen(HelperPath(), u"record " + ToWindowsPath(out) + u" \"x y\"", u"");
  ASSERT_EQ(r.error, ERROR_SUCCESS);
  ASSERT_TRUE(r.process);
  EXPECT_EQ(r.process.Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(ReadRecord(out).args,
            (std::vector<std::string>{ToUtf8(HelperPath()), "record", ToUtf8(ToWindowsPath(out)), "x y"}));
}

TEST(ShellOpen, HandsDocumentsAndUrlsToTheDesktopOpener) {
  test_support::TempDir tmp;
  const fs::path log = tmp.path() / "opened.txt";
  InstallFakeOpener(tmp.path() / "bin", log);
  const fs::path doc = tmp.path() / "read me.txt";
  test_support::WriteFile(doc, "text");

  LaunchResult r = ShellOpen(ToWindowsPath(doc), u"", u"");
  EXPECT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_FALSE(r.process);
  ASSERT_TRUE(test_support::WaitForFile(log));
  EXPECT_EQ(test_support::ReadFile(log), doc.string() + "\n");
  fs::remove(log);

  r = ShellOpen(u"https://example.invalid/a?b=c d", u"", u"");
  EXPECT_EQ(r.error, ERROR_SUCCESS);
  ASSERT_TRUE(test_support::WaitForFile(log));
  EXPECT_EQ(test_support::ReadFile(log), "https://example.invalid/a?b=c d\n");
}

TEST(ShellOpen, FailsForMissingFilesAndWithoutAnOpener) {
  test_support::TempDir tmp;
  setenv("PATH", tmp.path().c_str(), 1);
  const fs::path doc = tmp.path() / "doc.txt";
  test_support::WriteFile(doc, "text");
  EXPECT_EQ(ShellOpen(u"", u"", u"").error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ShellOpen(ToWindowsPath(tmp.path() / "missing.txt"), u"", u"").error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ShellOpen(ToWindowsPath(doc), u"", u"").error, ERROR_NO_ASSOCIATION);
  EXPECT_EQ(ShellOpen(u"https://example.invalid/", u"", u"").error, ERROR_NO_ASSOCIATION);
}

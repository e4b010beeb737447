#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/named_mutex.h"
#include "platform/env_root.h"
#include "platform/launch.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tool/installer_singleton.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFullRun = 0;
constexpr int kDownloadOnly = 1;
constexpr int kInstallOnly = 2;

// A second installer process holding (or failing to take) a singleton until
// the test ends.
class SingletonHolder {
 public:
  SingletonHolder(const fs::path& dir, std::uint64_t channel, int action, bool global) {
    ready_ = dir / ("ready-" + std::to_string(channel) + "-" + std::to_string(action) + "-" +
                    std::to_string(serial_++));
    const WString line = platform::ToWindowsPath(fs::path(SINGLETON_PEER)) + u" " +
                         Utf16(std::to_string(channel)) + u" " + Utf16(std::to_string(action)) + u" " +
                         (global ? u"1" : u"0") + u" " + platform::ToWindowsPath(ready_);
    auto launched = platform::CreateProcess(u"", line, platform::LaunchOptions{});
    EXPECT_EQ(launched.error, platform::ERROR_SUCCESS);
    process_ = std::move(launched.process);
  }
  ~SingletonHolder() {
    kill(static_cast<pid_t>(process_.pid()), SIGKILL);
    process_.Wait(10000);
  }
  // "held" or "busy", once the peer has decided.
  std::string Outcome() {
    if (!test_support::WaitForFile(ready_)) return "no answer";
    return test_support::ReadFile(ready_);
  }

 private:
  static WString Utf16(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }
  static inline int serial_ = 0;
  fs::path ready_;
  platform::ProcessHandle process_;
};

}  // namespace

TEST(InstallerSingleton, NamesOfTheMutexes) {
  EXPECT_EQ(tool::InstallingMutexName(), "PelrinInstaller.exe_is_installing");
  // The singleton of a download-only run carries its channel; it is taken in
  // the scope the caller asks for.
  EXPECT_FALSE(tool::AcquireSingletonMutex(719, kDownloadOnly, false));
  EXPECT_TRUE(AcquireNamedMutex("PelrinInstaller.exe-719", false));
  EXPECT_TRUE(tool::ReleaseSingletonMutex(719, kDownloadOnly, false));
  // Every other run takes the global one, whatever the caller asks for.
  EXPECT_FALSE(tool::AcquireSingletonMutex(719, kInstallOnly, false));
  EXPECT_TRUE(AcquireNamedMutex("PelrinInstaller.exe", true));
  EXPECT_FALSE(ReleaseNamedMutex("PelrinInstaller.exe", false));
  EXPECT_TRUE(tool::ReleaseSingletonMutex(100, kFullRun, false)) << "the channel plays no part";
}

TEST(InstallerSingleton, ReleaseWithoutAcquireChangesNothing) {
  EXPECT_FALSE(tool::ReleaseSingletonMutex(719, kFullRun, true));
  EXPECT_FALSE(tool::ReleaseSingletonMutex(719, kDownloadOnly, true));
  EXPECT_FALSE(tool::AcquireSingletonMutex(719, kDownloadOnly, true));
  EXPECT_FALSE(tool::ReleaseSingletonMutex(720, kDownloadOnly, true)) << "another channel's singleton";
  EXPECT_FALSE(tool::ReleaseSingletonMutex(719, kDownloadOnly, false)) << "the local one was not taken";
  EXPECT_TRUE(tool::ReleaseSingletonMutex(719, kDownloadOnly, true));
  EXPECT_FALSE(tool::ReleaseSingletonMutex(719, kDownloadOnly, true));
}

TEST(InstallerSingleton, DownloadOnlyRunsOfTwoChannelsRunSideBySide) {
  test_support::TempDir dir;
  SingletonHolder channel_100(dir.path(), 100, kDownloadOnly, true);
  ASSERT_EQ(channel_100.Outcome(), "held");
  SingletonHolder channel_200(dir.path(), 200, kDownloadOnly, true);
  EXPECT_EQ(channel_200.Outcome(), "held");
  SingletonHolder channel_100_again(dir.path(), 100, kDownloadOnly, true);
  EXPECT_EQ(channel_100_again.Outcome(), "busy");
  // A full installer is not stopped by download-only runs ...
  EXPECT_FALSE(tool::AcquireSingletonMutex(100, kFullRun, false));
  // ... but a second full run is, and so is an install-only run.
  SingletonHolder second_full(dir.path(), 100, kFullRun, false);
  EXPECT_EQ(second_full.Outcome(), "busy");
  SingletonHolder install_only(dir.path(), 300, kInstallOnly, true);
  EXPECT_EQ(install_only.Outcome(), "busy");
  EXPECT_TRUE(tool::ReleaseSingletonMutex(100, kFullRun, false));
}

TEST(InstallerSingleton, ASingletonOfAKilledInstallerCanBeTakenAgain) {
  test_support::TempDir dir;
  {
    SingletonHolder holder(dir.path(), 5, kFullRun, true);
    ASSERT_EQ(holder.Outcome(), "held");
    EXPECT_TRUE(tool::AcquireSingletonMutex(5, kFullRun, true));
  }
  EXPECT_FALSE(tool::AcquireSingletonMutex(5, kFullRun, true));
  // Let go, so the next test of the process finds it free.
  EXPECT_TRUE(tool::ReleaseSingletonMutex(5, kFullRun, true));
}

// An environment whose named objects cannot be made (the lock that orders
// their opens held for ever, or a FIFO planted in its place) has no other
// installer to report: the singleton fails with the Windows error, and once
// the objects work again the singleton is this process's.
TEST(InstallerSingleton, ObjectsThatCannotBeMadeAreAFailureNotAnotherInstaller) {
  // A singleton of its own, which the other tests of the process never take.
  constexpr std::uint64_t kChannel = 4242;
  const fs::path guard = platform::EnvSubdir("objects") / "guard.lock";
  struct Case {
    const char* name;
    std::function<int()> break_objects;  // a descriptor to close afterwards, or -1
  };
  const Case cases[] = {
      {"guard held",
       [&] {
         const int fd = ::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::flock(fd, LOCK_EX), 0);
         return fd;
       }},
      {"FIFO planted",
       [&] {
         std::error_code ec;
         fs::remove(guard, ec);
         EXPECT_EQ(::mkfifo(guard.c_str(), 0600), 0);
         return -1;
       }},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int held = c.break_objects();
    platform::WinError failure = platform::ERROR_SUCCESS;
    EXPECT_TRUE(tool::AcquireSingletonMutex(kChannel, kDownloadOnly, true, &failure));
    EXPECT_NE(failure, platform::ERROR_SUCCESS);
    EXPECT_FALSE(tool::ReleaseSingletonMutex(kChannel, kDownloadOnly, true)) << "nothing was kept";
    // Another process meets the same environment the same way.
    SingletonHolder peer(dir.path(), kChannel, kDownloadOnly, true);
    EXPECT_EQ(peer.Outcome(), "failed");

    if (held >= 0) ::close(held);
    std::error_code ec;
    fs::remove(guard, ec);
    EXPECT_FALSE(tool::AcquireSingletonMutex(kChannel, kDownloadOnly, true, &failure));
    EXPECT_EQ(failure, platform::ERROR_SUCCESS);
    EXPECT_TRUE(tool::ReleaseSingletonMutex(kChannel, kDownloadOnly, true));
  }
}

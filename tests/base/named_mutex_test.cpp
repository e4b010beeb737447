/*
 * Checks the named-mutex map and its return values. AcquireNamedMutex returns true when the mutex
 * already existed, keeping no entry, and false when it creates the mutex and keeps it.
 * ReleaseNamedMutex returns true only for an entry this process keeps. The global flag gives a
 * separate name and entry. A created object is a file with owner read and write only, and it is
 * seen across processes until its holder dies.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/named_mutex.h"
#include "platform/env_root.h"
#include "platform/launch.h"
#include "platform/named_object.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(NamedMutexMap, AcquireReleaseCycleInOneProcess) {
  EXPECT_FALSE(ReleaseNamedMutex("never", false));
  EXPECT_FALSE(AcquireNamedMutex("pelrin_single", false));
  // The second acquire finds the mutex this process already keeps.
  EXPECT_TRUE(AcquireNamedMutex("pelrin_single", false));
  // The global flag names a different mutex and a different map entry.
  EXPECT_FALSE(AcquireNamedMutex("pelrin_single", true));
  EXPECT_TRUE(ReleaseNamedMutex("pelrin_single", false));
  EXPECT_FALSE(ReleaseNamedMutex("pelrin_single", false));
  EXPECT_FALSE(AcquireNamedMutex("pelrin_single", false));
  EXPECT_TRUE(ReleaseNamedMutex("pelrin_single", true));
  EXPECT_TRUE(ReleaseNamedMutex("pelrin_single", false));
}

TEST(NamedMutexMap, CreatesOwnerOnlyObjects) {
  EXPECT_FALSE(AcquireNamedMutex("pelrin_private", true));
  const fs::path file = platform::ObjectFolder() / platform::PosixObjectName(platform::ObjectKind::kMutex,
                                                                             u"Global\\pelrin_private");
  // The object's backing file may carry only owner read and write bits, and releasing the entry
  // removes the file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(ReleaseNamedMutex("pelrin_private", true));
  EXPECT_FALSE(fs::exists(file));
}

TEST(NamedMutexMap, SeesAnotherProcessAndOutlivesItsKilledHolder) {
  test_support::TempDir tmp;
  const fs::path ready = tmp.path() / "ready";
  // The helper holds the global mutex and writes the ready file; the test waits for that file
  // before it looks at the mutex.
  const WString line = platform::ToWindowsPath(fs::path(PELRIN_PROCESS_HELPER)) +
                       u" hold-mutex Global\\pelrin_install_running " + platform::ToWindowsPath(ready);
  platform::LaunchResult holder = platform::CreateProcess(u"", line, platform::LaunchOptions{});
  ASSERT_EQ(holder.error, platform::ERROR_SUCCESS);
  ASSERT_TRUE(test_support::WaitForFile(ready));

  EXPECT_TRUE(AcquireNamedMutex("pelrin_install_running", true));
  EXPECT_FALSE(ReleaseNamedMutex("pelrin_install_running", true));  // we keep none
  // The local flag names another object, which this process creates fresh.
  EXPECT_FALSE(AcquireNamedMutex("pelrin_install_running", false));

  // Once the holder is killed and reaped, the first acquire creates the mutex again and the second
  // finds it.
  kill(static_cast<pid_t>(holder.process.pid()), SIGKILL);
  ASSERT_EQ(holder.process.Wait(10000), platform::WAIT_OBJECT_0);
  EXPECT_FALSE(AcquireNamedMutex("pelrin_install_running", true));
  EXPECT_TRUE(AcquireNamedMutex("pelrin_install_running", true));
}

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/env_root.h"
#include "platform/launch.h"
#include "platform/named_mutex.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

const fs::path kHelper = PELRIN_PROCESS_HELPER;

// Owner-only security, as the program creates its named objects.
const SECURITY_ATTRIBUTES* OwnerOnly() {
  // These are static so the returned pointer stays valid after the call; every call initialises
  // both of them again.
  static SECURITY_DESCRIPTOR descriptor;
  static SECURITY_ATTRIBUTES attributes;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwnerOnly(&descriptor);
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = &descriptor;
  return &attributes;
}

// The objects of the current environment (files of its object folder).
std::vector<fs::path> ObjectsOfThisEnvironment() {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error_code form, a missing object folder gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(platform::ObjectFolder(), ec)) out.push_back(e.path());
  return out;
}

bool Exists(const char* name) {
  WinError error = 0;
  NamedMutexHandle h = OpenNamedMutex(name, &error);
  // Any failure other than not-found fails the test, so a different error is never taken for
  // absence.
  EXPECT_TRUE(h || error == ERROR_FILE_NOT_FOUND) << error;
  return static_cast<bool>(h);
}

// Starts the helper holding `name`; returns it once it holds the mutex.
ProcessHandle StartHolder(const char* name, const fs::path& ready, std::string* outcome) {
  // The name is quoted so the helper receives it as one argument; the helper writes its outcome to
  // the ready file once it holds the mutex.
  const WString line = ToWindowsPath(kHelper) + u" hold-mutex \"" + FromUtf8(name) + u"\" " + ToWindowsPath(ready);
  LaunchResult r = CreateProcess(u"", line, LaunchOptions{});
  EXPECT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_TRUE(test_support::WaitForFile(ready));
  *outcome = test_support::ReadFile(ready);
  return std::move(r.process);
}

}  // namespace

TEST(NamedMutex, LivesAsLongAsAHandle) {
  EXPECT_FALSE(Exists("pelrin-test"));
  bool existed = true;
  WinError error = 0;
  // existed starts as true, so a create that never sets it would fail the check below.
  NamedMutexHandle first = CreateNamedMutex("pelrin-test", nullptr, &existed, &error);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  EXPECT_EQ(error, ERROR_SUCCESS);
  NamedMutexHandle second = CreateNamedMutex("pelrin-test", nullptr, &existed, &error);
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(Exists("pelrin-test"));
  EXPECT_TRUE(Exists("Local\\pelrin-test"));
  EXPECT_FALSE(Exists("Global\\pelrin-test"));
  EXPECT_FALSE(Exists("PELRIN-TEST"));
  // Closing one of the two handles keeps the object; closing the last one removes it and its file.
  first.Close();
  EXPECT_TRUE(Exists("pelrin-test"));
  second.Close();
  EXPECT_FALSE(Exists("pelrin-test"));
  EXPECT_TRUE(ObjectsOfThisEnvironment().empty());
}

TEST(NamedMutex, IsTheSameObjectAsTheWideMutexOfThatName) {
  bool existed = true;
  WinError error = 0;
  NamedMutexHandle narrow = CreateNamedMutex("Global\\pelrin-one-object", nullptr, &existed, &error);
  ASSERT_TRUE(narrow);
  KernelHandle wide = CreateMutexW(nullptr, false, u"Global\\pelrin-one-object");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  narrow.Close();
  // The wide handle alone keeps it: the narrow open finds it, and a narrow
  // create reports that it existed.
  EXPECT_TRUE(Exists("Global\\pelrin-one-object"));
  NamedMutexHandle again = CreateNamedMutex("Global\\pelrin-one-object", nullptr, &existed, &error);
  ASSERT_TRUE(again);
  EXPECT_TRUE(existed);
  EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
  CloseHandle(wide);
  again.Close();
  EXPECT_FALSE(Exists("Global\\pelrin-one-object"));
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, false, u"Global\\pelrin-one-object"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedMutex, NamesCannotLeaveTheirFolder) {
  bool existed = true;
  WinError error = 0;
  // A name that tries to climb out with .. and slashes must still end up as one file directly
  // inside the object folder, readable and writable by its owner only.
  NamedMutexHandle h = CreateNamedMutex("Global\\..\\../x/y", OwnerOnly(), &existed, &error);
  ASSERT_TRUE(h);
  EXPECT_FALSE(existed);
  const std::vector<fs::path> objects = ObjectsOfThisEnvironment();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].parent_path(), platform::ObjectFolder());
  EXPECT_EQ(fs::status(objects[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(EnvRoot() / "x"));
  EXPECT_FALSE(fs::exists("/dev/shm/x"));
  // An empty name is refused with ERROR_INVALID_NAME.
  EXPECT_FALSE(OpenNamedMutex("", &error));
  EXPECT_EQ(error, ERROR_INVALID_NAME);
}

TEST(NamedMutex, IsSharedWithAnotherProcessAndDiesWithItsHolder) {
  test_support::TempDir tmp;
  std::string outcome;
  ProcessHandle holder = StartHolder("Global\\pelrin-two-process", tmp.path() / "ready1", &outcome);
  EXPECT_EQ(outcome, "created");
  EXPECT_TRUE(Exists("Global\\pelrin-two-process"));
  bool existed = false;
  WinError error = 0;
  {
    NamedMutexHandle mine = CreateNamedMutex("Global\\pelrin-two-process", nullptr, &existed, &error);
    EXPECT_TRUE(existed);
    // A second holder sees ours and the first holder's.
    ProcessHandle other = StartHolder("Global\\pelrin-two-process", tmp.path() / "ready2", &outcome);
    EXPECT_EQ(outcome, "existed");
    // This holder is killed without closing anything, so the kill alone must release its handle.
    kill(static_cast<pid_t>(other.pid()), SIGKILL);
    other.Wait(INFINITE);
  }
  // The holder dies without closing anything: the mutex is abandoned and gone.
  kill(static_cast<pid_t>(holder.pid()), SIGKILL);
  // By this point our handle has closed at the end of the block, so the first holder's death
  // releases the last handle. The mutex must then be gone, and a fresh create must report that it
  // did not exist.
  ASSERT_EQ(holder.Wait(10000), WAIT_OBJECT_0);
  EXPECT_FALSE(Exists("Global\\pelrin-two-process"));
  NamedMutexHandle fresh = CreateNamedMutex("Global\\pelrin-two-process", nullptr, &existed, &error);
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(existed);
}

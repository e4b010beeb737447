#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/env_root.h"
#include "platform/file_mapping.h"
#include "platform/named_object.h"
#include "platform/sync.h"
#include "support/child_process.h"
#include "support/proc_files.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"

namespace {
using namespace platform;
using test_support::ChildProcess;


// The objects of the current environment (files of its object folder).
std::vector<std::string> ObjectsOfThisEnvironment() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ObjectFolder(), ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(NamedMutex, IsRecursiveAndOwnedByItsThread) {
  KernelHandle m = CreateMutexW(nullptr, false, u"Local\\recursive");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  std::atomic<DWORD> other_wait{0}, other_release_error{0};
  std::thread([&] {
    other_wait = WaitForSingleObject(m, 20);
    if (!ReleaseMutex(m)) other_release_error = GetLastError();
  }).join();
  EXPECT_EQ(other_wait.load(), WAIT_TIMEOUT);
  EXPECT_EQ(other_release_error.load(), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  std::thread([&] { other_wait = WaitForSingleObject(m, 0); ReleaseMutex(m); }).join();
  EXPECT_EQ(other_wait.load(), WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST(NamedMutex, HolderKilledLeavesItAbandonedThenUsable) {
  KernelHandle m = CreateMutexW(nullptr, false, u"Global\\held by a peer");
  ASSERT_NE(m, nullptr);
  ChildProcess peer(PLATFORM_PEER_PATH, {"lock-mutex", "Global\\held by a peer"}, ChildProcess::Output::kCapture);
  ASSERT_EQ(peer.ReadLine(), "locked");
  EXPECT_EQ(WaitForSingleObject(m, 50), WAIT_TIMEOUT);
  peer.Kill();
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(NamedSemaphore, CountsUpToItsMaximum) {
  KernelHandle s = CreateSemaphoreW(nullptr, 0, 3, u"Local\\sem");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(s, 30), WAIT_TIMEOUT);
  std::int32_t previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 2, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  KernelHandle same = CreateSemaphoreW(nullptr, 0, 1, u"Local\\sem");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(same);
  CloseHandle(s);
}

TEST(SignalObjectAndWait, ReleasesTheMutexAndSleepsOnTheSemaphore) {
  KernelHandle m = CreateMutexW(nullptr, false, u"Local\\soaw_lock");
  KernelHandle s = CreateSemaphoreW(nullptr, 0, 0x7fffffff, u"Local\\soaw_sem");
  ASSERT_TRUE(m && s);
  ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  std::thread waker([&] {
    // Only possible once the sleeper gave the mutex up.
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
    ReleaseSemaphore(s, 1, nullptr);
    ReleaseMutex(m);
  });
  EXPECT_EQ(SignalObjectAndWait(m, s, 5000, false), WAIT_OBJECT_0);
  waker.join();
  EXPECT_EQ(SignalObjectAndWait(m, s, 0, false), WAIT_FAILED);  // not the owner any more
  CloseHandle(s);
  CloseHandle(m);
}

TEST(FileMapping, IsSharedAndGoneAfterTheLastClose) {
  KernelHandle a = CreateFileMappingW(nullptr, PAGE_READWRITE | SEC_COMMIT, 0, 100, u"Local\\map/with slash");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  auto* va = static_cast<unsigned char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(va, nullptr);
  MemoryBasicInformation info;
  ASSERT_EQ(VirtualQuery(va, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.RegionSize, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  va[99] = 0x5a;

  // Asked with another size, the existing mapping keeps its own.
  KernelHandle b = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 1 << 20, u"map/with slash");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* vb = static_cast<unsigned char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(vb, nullptr);
  EXPECT_NE(va, vb);
  EXPECT_EQ(vb[99], 0x5a);
  ASSERT_EQ(VirtualQuery(vb + 50, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.RegionSize, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));

  // A view keeps the mapping alive after its handle is closed.
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(ObjectsOfThisEnvironment().size(), 1u);
  EXPECT_TRUE(UnmapViewOfFile(va));
  EXPECT_TRUE(UnmapViewOfFile(vb));
  EXPECT_FALSE(UnmapViewOfFile(vb));
  EXPECT_TRUE(ObjectsOfThisEnvironment().empty());

  KernelHandle c = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 100, u"Local\\map/with slash");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  auto* vc = static_cast<unsigned char*>(MapViewOfFile(c, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  EXPECT_EQ(vc[99], 0);
  UnmapViewOfFile(vc);
  CloseHandle(c);
}

TEST(FileMapping, FreshRunAfterEveryUserCrashedStartsClean) {
  {
    ChildProcess peer(PLATFORM_PEER_PATH, {"map-write", "Global\\crashed", "64", "7"},
                      ChildProcess::Output::kCapture);
    ASSERT_EQ(peer.ReadLine(), "written");
    peer.Kill();
  }
  KernelHandle h = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 64, u"Global\\crashed");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // nobody alive had it: a new object
  auto* v = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[63], 0);
  UnmapViewOfFile(v);
  CloseHandle(h);
  EXPECT_TRUE(ObjectsOfThisEnvironment().empty());
}

TEST(FileMapping, LiveUserInAnotherProcessKeepsTheContent) {
  ChildProcess peer(PLATFORM_PEER_PATH, {"map-write", "Global\\alive", "64", "9"},
                    ChildProcess::Output::kCapture);
  ASSERT_EQ(peer.ReadLine(), "written");
  KernelHandle h = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 64, u"Global\\alive");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* v = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  EXPECT_EQ(v[63], 9);
  peer.Kill();
  UnmapViewOfFile(v);
  CloseHandle(h);
  EXPECT_TRUE(ObjectsOfThisEnvironment().empty());
}

// Another program holds the lock that orders opens and closes (stopped or
// hung while it holds it): an open gives up with a time-out instead of
// waiting for ever, a close ends without removing what it cannot decide
// on, and once the lock is free objects open and go as usual.
TEST(FileMapping, GuardLockHeldByAnotherProgramIsNotWaitedForWithoutLimit) {
  KernelHandle kept = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 64, u"Global\\kept");
  ASSERT_NE(kept, nullptr);
  const std::string guard = (EnvSubdir("objects") / "guard.lock").string();
  ChildProcess holder("/usr/bin/flock", {"--no-fork", "--exclusive", guard, "sh", "-c", "echo locked; exec sleep 1000"},
                      ChildProcess::Output::kCapture);
  ASSERT_EQ(holder.ReadLine(), "locked");

  EXPECT_EQ(CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 64, u"Global\\while held"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_TRUE(CloseHandle(kept));
  // Left for the next opener to decide on, in the global scope its name asks for.
  const std::vector<std::string> left = ObjectsOfThisEnvironment();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("g.", 0), 0u) << left[0];

  holder.Kill();
  KernelHandle again = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 64, u"Global\\kept");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // nobody held the one left: a new object
  CloseHandle(again);
  EXPECT_TRUE(ObjectsOfThisEnvironment().empty());
}

TEST(NamedObjectNames, ScopesAndEnvironmentsAreSeparate) {
  KernelHandle global = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 8, u"Global\\same");
  KernelHandle local = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 8, u"Local\\same");
  KernelHandle bare = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 8, u"same");
  ASSERT_TRUE(global && local && bare);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);  // bare names are local
  // Same name, other kinds: separate objects.
  KernelHandle mutex = CreateMutexW(nullptr, false, u"Local\\same");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(ObjectsOfThisEnvironment().size(), 3u);

  const std::string here = PosixObjectName(ObjectKind::kMutex, u"Global\\x");
  test_support::TempDir other_root;
  const std::string saved = std::getenv("PELRIN_WINROOT");
  setenv("PELRIN_WINROOT", other_root.path().c_str(), 1);
  const std::string there = PosixObjectName(ObjectKind::kMutex, u"Global\\x");
  setenv("PELRIN_WINROOT", saved.c_str(), 1);
  EXPECT_NE(here, there);
  EXPECT_NE(ObjectFolder(), [&] {
    setenv("PELRIN_WINROOT", other_root.path().c_str(), 1);
    auto folder = ObjectFolder();
    setenv("PELRIN_WINROOT", saved.c_str(), 1);
    return folder;
  }());
  EXPECT_LE(PosixObjectName(ObjectKind::kMutex, WString(600, u'n')).size(), 255u);

  for (KernelHandle h : {global, local, bare, mutex}) CloseHandle(h);
}

}  // namespace

namespace {

// An object opened up to other users under our name is refused, not used.
TEST(NamedObjectNames, ObjectOpenToOthersIsRefused) {
  KernelHandle keeps_folder = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 8, u"Global\\folder");
  ASSERT_NE(keeps_folder, nullptr);
  const std::string posix = PosixObjectName(ObjectKind::kFileMapping, u"Global\\planted");
  const std::string path = (ObjectFolder() / posix).string();
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  std::filesystem::permissions(path, std::filesystem::perms::all);
  EXPECT_EQ(CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 64, u"Global\\planted"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::filesystem::remove(path);
  KernelHandle ours = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 64, u"Global\\planted");
  EXPECT_NE(ours, nullptr);
  CloseHandle(ours);
  CloseHandle(keeps_folder);
}

}  // namespace

namespace {

std::string ReadFileBytes(const std::filesystem::path& p) {
  std::string out;
  if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[64];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

std::string NameInPeer(const char* windows_name) {
  ChildProcess peer(PLATFORM_PEER_PATH, {"posix-name", windows_name}, ChildProcess::Output::kCapture);
  auto line = peer.ReadLine();
  EXPECT_EQ(peer.Wait(), 0);
  return line.value_or("");
}

// Other users can list /dev/shm but not read the key: without it the name of
// the object folder cannot be worked out before it exists.
TEST(NamedObjectNames, NamesAreKeyedWithTheEnvironmentsOwnerOnlyRandomValue) {
  const std::string here = PosixObjectName(ObjectKind::kFileMapping, u"Global\\keyed");
  const auto key_file = std::filesystem::path(std::getenv("PELRIN_WINROOT")) / "objects" / "names.key";
  const std::string key = ReadFileBytes(key_file);
  ASSERT_EQ(key.size(), 16u);
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(here.find("keyed"), here.size() - 5);  // still readable in listings
  EXPECT_EQ(NameInPeer("Global\\keyed"), here);   // every process of the environment agrees

  // Another key, other names (the peer reads the key afresh).
  {
    std::FILE* f = std::fopen(key_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string other = key;
    other[0] = static_cast<char>(other[0] ^ 0x5a);
    std::fwrite(other.data(), 1, other.size(), f);
    std::fclose(f);
  }
  const std::string with_other_key = NameInPeer("Global\\keyed");
  EXPECT_FALSE(with_other_key.empty());
  EXPECT_NE(with_other_key, here);
  {
    std::FILE* f = std::fopen(key_file.c_str(), "wb");
    std::fwrite(key.data(), 1, key.size(), f);
    std::fclose(f);
  }
}

TEST(NamedObjectNames, ObjectsNobodyHoldsAreRemovedWhenAProcessStarts) {
  {
    ChildProcess writer(PLATFORM_PEER_PATH, {"map-write", "Global\\left behind", "4096", "7"}, ChildProcess::Output::kCapture);
    ASSERT_EQ(writer.ReadLine(), "written");
    writer.Kill();
  }
  const std::string orphan = PosixObjectName(ObjectKind::kFileMapping, u"Global\\left behind");
  // No process has started since: the object stays.
  auto listed = ObjectsOfThisEnvironment();
  ASSERT_NE(std::find(listed.begin(), listed.end(), orphan), listed.end());
  // A process that still holds its object keeps it through the sweep.
  ChildProcess holder(PLATFORM_PEER_PATH, {"map-write", "Global\\still held", "64", "1"}, ChildProcess::Output::kCapture);
  ASSERT_EQ(holder.ReadLine(), "written");
  const std::string held = PosixObjectName(ObjectKind::kFileMapping, u"Global\\still held");

  ChildProcess starter(PLATFORM_PEER_PATH, {"open-close", "Global\\something"}, ChildProcess::Output::kCapture);
  EXPECT_EQ(starter.ReadLine(), "done");
  EXPECT_EQ(starter.Wait(), 0);
  listed = ObjectsOfThisEnvironment();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), orphan), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), held), listed.end());
  holder.Kill();
  // The next start sweeps the killed holder's object too: nothing of this
  // test is left for the next one in the process.
  ChildProcess sweeper(PLATFORM_PEER_PATH, {"open-close", "Global\\something"}, ChildProcess::Output::kCapture);
  EXPECT_EQ(sweeper.ReadLine(), "done");
  EXPECT_EQ(sweeper.Wait(), 0);
  EXPECT_TRUE(ObjectsOfThisEnvironment().empty());
}

std::filesystem::perms Mode(const std::filesystem::path& p) {
  return std::filesystem::symlink_status(p).permissions() & std::filesystem::perms::all;
}

// Other users can list /dev/shm and so see the object folder's name while it
// exists. They cannot create anything inside it, and once it is gone with
// its last object, whatever they make under its name only gives the
// environment new names: it is never used, and nobody is denied.
TEST(NamedObjectNames, FolderNameTakenBySomeoneElseGivesNewNamesNotADenial) {
  namespace fs = std::filesystem;
  const fs::path key_file = fs::path(std::getenv("PELRIN_WINROOT")) / "objects" / "names.key";
  test_support::TempDir elsewhere;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a folder open to everybody", [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::all);
       }},
      {"a file", [](const fs::path& p) { std::fclose(std::fopen(p.c_str(), "w")); }},
      {"a link to a folder of ours", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere.path(), p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KernelHandle first = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 8, u"Global\\squat");
    ASSERT_NE(first, nullptr);
    const fs::path seen = ObjectFolder();
    EXPECT_EQ(Mode(seen), fs::perms::owner_all);
    EXPECT_EQ(Mode(seen / PosixObjectName(ObjectKind::kFileMapping, u"Global\\squat")),
              fs::perms::owner_read | fs::perms::owner_write);
    CloseHandle(first);
    ASSERT_FALSE(fs::exists(fs::symlink_status(seen)));  // gone with its last object
    const std::string old_key = ReadFileBytes(key_file);

    c.make(seen);
    KernelHandle again = CreateFileMappingW(nullptr, PAGE_READWRITE, 0, 8, u"Global\\squat");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    const fs::path now = ObjectFolder();
    EXPECT_NE(now, seen);
    EXPECT_NE(ReadFileBytes(key_file), old_key);
    EXPECT_EQ(Mode(now), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // Every process of the environment finds the object under the new name.
    ChildProcess peer(PLATFORM_PEER_PATH, {"map-write", "Global\\squat", "8", "3"},
                      ChildProcess::Output::kCapture);
    ASSERT_EQ(peer.ReadLine(), "written");
    auto* view = static_cast<unsigned char*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[7], 3);
    UnmapViewOfFile(view);
    peer.Kill();
    CloseHandle(again);
    fs::remove(seen);
  }
}

}  // namespace

// A process of a test's root that the test did not start itself (a product
// or Setup its installer started) still runs when the test's folder goes
// away, holding an object of the root, and opens another one afterwards:
// the folder's removal ends it first, so it cannot make the root's object
// folder anew under a key nobody has any more.
TEST(NamedObjectFolders, GoAwayWithTheirRootWhileAGrandchildStillRuns) {
  test_support::TempDir outside("outside");
  const std::filesystem::path holding = outside.path() / "holding";
  const std::filesystem::path go = outside.path() / "go";
  const std::filesystem::path late = outside.path() / "late-folder";
  auto top = std::make_unique<test_support::TempDir>("grandchild-root");
  const std::filesystem::path top_path = top->path();
  const test_support::ScopedSetting root("PELRIN_WINROOT", (top_path / "winroot").string());
  ChildProcess child = ChildProcess::Fork([&] {
    const pid_t grandchild = fork();
    if (grandchild != 0) return grandchild > 0 ? 0 : 1;
    KernelHandle held = CreateMutexW(nullptr, false, u"Local\\held by a grandchild");
    if (held == nullptr) _exit(1);
    test_support::WriteFile(holding.string() + ".tmp", std::to_string(getpid()));
    std::filesystem::rename(holding.string() + ".tmp", holding);
    (void)test_support::WaitForFile(go);
    KernelHandle opened_late = CreateMutexW(nullptr, false, u"Local\\opened late");
    if (opened_late != nullptr) test_support::WriteFile(late, ObjectFolder().string());
    _exit(0);
  });
  ASSERT_EQ(child.Wait(), 0);
  ASSERT_TRUE(test_support::WaitForFile(holding));
  const pid_t grandchild = std::stoi(test_support::ReadFile(holding));
  const std::filesystem::path folder = ObjectFolderOf(top_path / "winroot");
  ASSERT_FALSE(folder.empty());
  top.reset();
  test_support::WriteFile(go, "");
  ASSERT_TRUE(test_support::WaitFor([&] { return test_support::ProcessEnded(grandchild); }));
  EXPECT_FALSE(std::filesystem::exists(folder));
  const std::string made_late = test_support::ReadFile(late);
  if (!made_late.empty()) {
    EXPECT_FALSE(std::filesystem::exists(made_late)) << "made anew after its root went: " << made_late;
    std::error_code ec;
    std::filesystem::remove_all(made_late, ec);
  }
  std::error_code ec;
  std::filesystem::remove_all(top_path, ec);
}

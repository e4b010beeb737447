// Files another program of the user planted where the program opens its
// own: a FIFO (whose open would wait for a writer that never comes) or a
// socket in place of a file is refused at once by every way the platform
// layer opens such files, and nothing is read from or written to it.
#include "platform/no_follow_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/file_version.h"
#include "platform/env_root.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/seven_zip.h"
#include "platform/sqlite_file.h"
#include "support/child_process.h"
#include "support/scoped_drive.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using test_support::ChildProcess;

enum class Planted { kFifo, kSocket };

// Makes a FIFO or a bound socket at `path`; false when it could not.
bool Plant(Planted kind, const fs::path& path) {
  if (kind == Planted::kFifo) return ::mkfifo(path.c_str(), 0600) == 0;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.string().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);  // the socket file stays
  return bound;
}

struct Opener {
  const char* name;
  // True when the planted thing at the path was refused.
  std::function<bool(const fs::path&)> refuses;
};

bool Closed(int fd) {
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

const std::vector<Opener>& Openers() {
  static const std::vector<Opener> openers{
      {"read whole", [](const fs::path& p) { return !platform::ReadFileNoFollow(p, 1 << 20).has_value(); }},
      {"open existing", [](const fs::path& p) { return Closed(platform::OpenExistingNoFollow(p, O_RDONLY)); }},
      {"open with no link on the way",
       [](const fs::path& p) {
         return Closed(platform::OpenExistingNoLinkOnTheWay(platform::ToWindowsPath(p), O_RDONLY));
       }},
      {"open for writing",
       [](const fs::path& p) { return Closed(platform::OpenRegularNoFollow(p, O_WRONLY | O_CREAT | O_TRUNC)); }},
      {"open for appending",
       [](const fs::path& p) { return Closed(platform::OpenRegularNoFollow(p, O_WRONLY | O_CREAT | O_APPEND)); }},
      {"open read-write", [](const fs::path& p) { return Closed(platform::OpenRegularNoFollow(p, O_RDWR | O_CREAT)); }},
      {"write whole", [](const fs::path& p) { return !platform::WriteFileNoFollow(p, "bytes"); }},
      {"read stream",
       [](const fs::path& p) { return !platform::RegularFileStream(p, std::ios::in | std::ios::binary).is_open(); }},
      {"write stream",
       [](const fs::path& p) { return !platform::RegularFileStream(p, std::ios::out | std::ios::trunc).is_open(); }},
      {"append stream",
       [](const fs::path& p) { return !platform::RegularFileStream(p, std::ios::out | std::ios::app).is_open(); }},
      {"ini read",
       [](const fs::path& p) {
         return platform::GetPrivateProfileString(u"s", u"k", u"fallback", platform::ToWindowsPath(p), 64) ==
                u"fallback";
       }},
      {"ini write",
       [](const fs::path& p) {
         return !platform::WritePrivateProfileString(u"s", u"k", u"v", platform::ToWindowsPath(p));
       }},
      {"store file", [](const fs::path& p) {
         bool existed = false;
         return platform::PrepareSqliteFile(p, &existed) != platform::ERROR_SUCCESS;
       }},
      {"copy from", [](const fs::path& p) {
         return platform::CopyFile(platform::ToWindowsPath(p), platform::ToWindowsPath(p.string() + ".copy"), false) !=
                platform::ERROR_SUCCESS;
       }},
      {"create empty",
       [](const fs::path& p) { return platform::CreateEmptyFile(platform::ToWindowsPath(p)) != platform::ERROR_SUCCESS; }},
      {"file version",
       [](const fs::path& p) {
         std::uint32_t handle = 0;
         return platform::GetFileVersionInfoSizeW(platform::ToWindowsPath(p), &handle) == 0;
       }},
      {"extract archive",
       [](const fs::path& p) { return !platform::ExtractSevenZip(p, p.parent_path() / "extracted").ok(); }},
      {"create archive", [](const fs::path& p) { return !platform::CreateSevenZip(p, {}).ok(); }},
  };
  return openers;
}

// Each way of opening in a child of its own, so that one that waits on the
// planted FIFO shows as a child that does not end.
TEST(NoFollowFile, PlantedFifosAndSocketsAreRefusedAtOnceByEveryOpen) {
  for (const Planted kind : {Planted::kFifo, Planted::kSocket}) {
    const char* kind_name = kind == Planted::kFifo ? "fifo" : "socket";
    for (const Opener& opener : Openers()) {
      SCOPED_TRACE(std::string(kind_name) + ": " + opener.name);
      test_support::TempDir dir;
      const fs::path planted = dir.path() / "planted";
      ASSERT_TRUE(Plant(kind, planted)) << std::strerror(errno);
      ChildProcess child = ChildProcess::Fork([&] { return opener.refuses(planted) ? 0 : 1; });
      const int status = child.Wait();
      if (status == -1) child.Kill();
      EXPECT_EQ(status, 0) << (status == -1 ? "still waiting on it" : "not refused");
      // Still what was planted, or removed (a failed archive leaves nothing
      // at its path): never a file written in its place.
      struct stat st {};
      if (::lstat(planted.c_str(), &st) == 0) {
        EXPECT_TRUE(kind == Planted::kFifo ? S_ISFIFO(st.st_mode) : S_ISSOCK(st.st_mode));
      }
    }
  }
}

// What a regular file is opened for still works, and the descriptor given
// back blocks as usual.
TEST(NoFollowFile, RegularFilesAreReadAndWrittenThroughTheSameOpens) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "file";
  ASSERT_TRUE(platform::WriteFileNoFollow(file, "first"));
  {
    platform::RegularFileStream out(file, std::ios::out | std::ios::app);
    ASSERT_TRUE(out.is_open());
    out << " second";
  }
  EXPECT_EQ(platform::ReadFileNoFollow(file, 1 << 20), "first second");
  platform::RegularFileStream in(file, std::ios::in);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "first");
  const int fd = platform::OpenExistingNoFollow(file, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  // A link is not followed.
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_FALSE(platform::ReadFileNoFollow(dir.path() / "link", 1 << 20).has_value());
  EXPECT_FALSE(platform::RegularFileStream(dir.path() / "link", std::ios::in).is_open());
}

// Opened with no link anywhere below the drive's folder, by the kernel's
// refusal and by the walk that stands in for it: a link on the way or at
// the end is refused, whatever it leads to, and the links of the
// environment above the drive (the drive's own, and one its folder is
// reached through) are followed.
TEST(NoFollowFile, OpenWithNoLinkOnTheWay) {
  const test_support::ScopedDrive drive('p');
  const test_support::TempDir outside("outside");
  const fs::path d = drive.folder();
  fs::create_directories(d / "user" / "temp");
  test_support::WriteFile(d / "user" / "temp" / "file", "in place");
  fs::create_directories(outside.path() / "temp");
  test_support::WriteFile(outside.path() / "temp" / "file", "outside");
  fs::create_directory_symlink(outside.path() / "temp", d / "user" / "out");
  fs::create_directory_symlink("temp", d / "user" / "near");
  fs::create_directory_symlink(d / "user", d / "alias");
  fs::create_symlink(d / "user" / "temp" / "file", d / "user" / "temp" / "link");
  ASSERT_EQ(::mkfifo((d / "user" / "temp" / "fifo").c_str(), 0600), 0);
  // A drive whose folder is reached through one more link of the environment.
  const fs::path indirect = platform::EnvRoot() / "dosdevices" / "q:";
  fs::create_directory_symlink(outside.path() / "alias-of-p", indirect);
  fs::create_directory_symlink(d, outside.path() / "alias-of-p");
  struct Case {
    const char16_t* path;
    int error;  // 0: opens the file "in place"
  } cases[] = {
      {u"P:\\user\\temp\\file", 0},
      {u"p:/USER/Temp/FILE", 0},  // names as Windows matches them
      {u"Q:\\user\\temp\\file", 0},
      {u"P:\\user\\out\\file", ELOOP},  // a folder leading outside the drive
      {u"P:\\user\\near\\file", ELOOP},  // one leading to the same folder
      {u"P:\\alias\\temp\\file", ELOOP},  // a link higher up
      {u"P:\\user\\temp\\link", ELOOP},  // the file itself
      {u"P:\\user\\temp\\fifo", EINVAL},
      {u"P:\\user\\temp", EINVAL},
      {u"P:\\", EINVAL},
      {u"P:\\user\\temp\\missing", ENOENT},
      {u"P:\\user\\temp\\file\\below", ENOTDIR},
      {u"\\\\server\\share\\file", ENOENT},
  };
  for (const bool walk : {false, true}) {
    platform::WalkFoldersForNoLinkOpenForTesting(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(walk ? "walk: " : "kernel: ") + platform::ToUtf8(c.path));
      errno = 0;
      const int fd = platform::OpenExistingNoLinkOnTheWay(c.path, O_RDONLY);
      if (c.error != 0) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        continue;
      }
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      char bytes[32] = {};
      EXPECT_EQ(::read(fd, bytes, sizeof bytes), 8);
      EXPECT_STREQ(bytes, "in place");
      ::close(fd);
    }
  }
  platform::WalkFoldersForNoLinkOpenForTesting(false);
  fs::remove(indirect);
}

}  // namespace

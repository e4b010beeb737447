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
#include <functional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/file_version.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/seven_zip.h"
#include "platform/sqlite_file.h"
#include "support/child_process.h"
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

}  // namespace

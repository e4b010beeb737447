#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/env_root.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "support/scoped_drive.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using platform::NormalizeWindowsPath;
using platform::ToHostPath;
using platform::ToWindowsPath;

TEST(EnvRoot, IsLaidOutOnFirstUseWithDriveC) {
  const fs::path root = platform::EnvRoot();
  EXPECT_EQ(root, fs::path(getenv("PELRIN_WINROOT")).lexically_normal());
  EXPECT_TRUE(fs::is_symlink(root / "dosdevices" / "c:"));
  EXPECT_TRUE(fs::is_directory(root / "drive_c" / "Program Files"));
  EXPECT_TRUE(fs::is_directory(root / "drive_c" / "ProgramData"));
  EXPECT_EQ(platform::GetDriveLetters(), std::vector<WChar>{u'C'});
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A relative root is the folder the user named below the current one: the
// host paths derived from it stay absolute, and anchoring it at start hands
// the same absolute root to the programs the process starts.
TEST(EnvRoot, ARelativeRootIsTakenAgainstTheCurrentFolder) {
  test_support::TempDir cwd("rel-root");
  const fs::path previous_cwd = fs::current_path();
  const std::string previous_root = getenv("PELRIN_WINROOT");
  fs::current_path(cwd.path());
  setenv("PELRIN_WINROOT", "rel/./root", 1);
  const fs::path expected = (cwd.path() / "rel" / "root").lexically_normal();
  EXPECT_EQ(platform::EnvRoot(), expected);
  EXPECT_TRUE(fs::is_directory(expected / "drive_c" / "Program Files"));
  EXPECT_TRUE(ToHostPath(u"C:\\Windows")->is_absolute());
  platform::AnchorEnvRoot();
  EXPECT_EQ(fs::path(getenv("PELRIN_WINROOT")).lexically_normal(), expected);
  // Elsewhere now, the root stays where it was named.
  fs::current_path(previous_cwd);
  EXPECT_EQ(platform::EnvRoot(), expected);
  setenv("PELRIN_WINROOT", previous_root.c_str(), 1);
  platform::AnchorEnvRoot();  // an absolute root stays as it is
  EXPECT_EQ(getenv("PELRIN_WINROOT"), previous_root);
}

TEST(Paths, NormalizeTable) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"c:/a/b", u"c:\\a\\b"},
      {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c"},
      {u"C:\\..\\..\\x", u"C:\\x"},
      {u"\\\\?\\C:\\a\\\\b\\", u"C:\\a\\b\\"},
      {u"C:", u"C:"},
      {u"\\\\server\\share\\..\\x", u"\\\\server\\x"},
      {u"rel\\x\\..\\y", u"rel\\y"},
      {u"..\\rel", u"..\\rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeWindowsPath(c.in), c.out) << platform::ToUtf8(c.in);
  }
  EXPECT_EQ(platform::WindowsPathRootLength(u"C:\\\\a"), 4u);
  EXPECT_EQ(platform::WindowsPathRootLength(u"\\\\srv\\a"), 6u);
  EXPECT_EQ(platform::WindowsPathRootLength(u"a\\b"), 0u);
}

TEST(Paths, DriveCMapsIntoTheRootCaseInsensitively) {
  const fs::path c = platform::EnvRoot() / "dosdevices" / "c:";
  auto host = ToHostPath(u"c:\\program files\\NEW\\File.txt");
  ASSERT_TRUE(host);
  // Existing "Program Files" keeps its real case; missing parts keep the
  // caller's.
  EXPECT_EQ(*host, c / "Program Files" / "NEW" / "File.txt");
  fs::create_directories(c / "Program Files" / "New");
  EXPECT_EQ(*ToHostPath(u"C:\\PROGRAM FILES\\new\\file.txt"), c / "Program Files" / "New" / "file.txt");
  EXPECT_EQ(*ToHostPath("C:/Program Files/../Windows"), c / "Windows");
}

TEST(Paths, UnknownDrivesAndSharesHaveNoHostPath) {
  EXPECT_FALSE(ToHostPath(u"Q:\\x"));
  EXPECT_FALSE(ToHostPath(u"\\\\server\\share\\x"));
  EXPECT_FALSE(ToHostPath(u""));
}

TEST(Paths, ExtraDriveAndRoundTrip) {
  const test_support::ScopedDrive other('d');
  EXPECT_EQ(platform::GetDriveLetters(), (std::vector<WChar>{u'C', u'D'}));
  auto host = ToHostPath(u"D:\\Apps\\x.exe");
  ASSERT_TRUE(host);
  EXPECT_EQ(ToWindowsPath(*host), u"D:\\Apps\\x.exe");
  EXPECT_EQ(ToWindowsPath(platform::EnvRoot() / "drive_c" / "Windows"), u"C:\\Windows");
  // Outside every drive: the host root as Z:.
  EXPECT_EQ(ToWindowsPath("/usr/bin/env"), u"Z:\\usr\\bin\\env");
  EXPECT_EQ(*ToHostPath(u"Z:\\usr\\bin"), fs::path("/usr/bin"));
}

// A host path through a drive's link is a place on that drive as its path
// reads: a folder on it that is a link to another drive does not carry the
// path over there (which would name another file once the link changes).
TEST(Paths, PathThroughADrivesLinkStaysOnThatDrive) {
  const test_support::ScopedDrive d('d');
  const test_support::ScopedDrive e('e');
  fs::create_directory(d.folder() / "a");
  fs::create_directory_symlink(e.folder(), d.folder() / "a" / "l");
  test_support::WriteFile(e.folder() / "x", "on e");
  EXPECT_EQ(ToWindowsPath(platform::EnvRoot() / "dosdevices" / "d:" / "a" / "l" / "x"), u"D:\\a\\l\\x");
  EXPECT_EQ(ToWindowsPath(platform::EnvRoot() / "dosdevices" / "d:"), u"D:\\");
}

TEST(KnownFolders, AreTheUsualFoldersOnC) {
  const std::u16string profile = platform::GetUserProfilePath();
  EXPECT_EQ(profile, u"C:\\Users\\" + platform::FromUtf8(platform::GetInvokingUser().name));
  EXPECT_EQ(*platform::GetFolderPath(platform::CSIDL_LOCAL_APPDATA), profile + u"\\AppData\\Local");
  EXPECT_EQ(*platform::GetFolderPath(platform::CSIDL_COMMON_APPDATA), u"C:\\ProgramData");
  EXPECT_EQ(*platform::GetFolderPath(platform::CSIDL_PROGRAM_FILES), u"C:\\Program Files");
  EXPECT_FALSE(platform::GetFolderPath(0x7F));
  const std::u16string temp = platform::GetTempPath();
  EXPECT_EQ(temp, profile + u"\\AppData\\Local\\Temp\\");
  EXPECT_TRUE(fs::is_directory(*ToHostPath(temp)));
  // Private to the user, inside the root, never the shared /tmp.
  EXPECT_TRUE(ToHostPath(temp)->string().starts_with(platform::EnvRoot().string()));
}

TEST(Wide, Utf8RoundTripAndReplacement) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  EXPECT_EQ(platform::ToUtf8(platform::FromUtf8(text)), text);
  EXPECT_EQ(platform::FromUtf8("\xFF" "a"), std::u16string(u"\uFFFDa"));
  EXPECT_EQ(platform::ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_TRUE(platform::EqualsNoCase(std::u16string_view(u"Program Files"), std::u16string_view(u"PROGRAM files")));
}

// The kernel-side resolution must agree with the library's component walk.
TEST(Paths, ResolveHostPathAgreesWithWeaklyCanonical) {
  test_support::TempDir dir("pelrin-resolve");
  const fs::path base = dir.path();
  fs::create_directories(base / "real/inner");
  fs::create_directory_symlink(base / "real", base / "link");
  fs::create_directory_symlink("real/inner", base / "relative_link");
  std::ofstream(base / "real/inner/file.txt") << "x";
  const fs::path cases[] = {
      base / "link/inner/file.txt",        // existing, through an absolute link
      base / "relative_link/file.txt",     // existing, through a relative link
      base / "link/inner/missing/deeper",  // missing tail below a link
      base / "link/./inner//file.txt",     // dots and doubled separators
      base / "link/../real/inner",         // ".." after a link
      base / "missing_top/x",              // nothing exists below the base
      base / "link/inner/file.txt/below",  // a file in the middle
  };
  for (const auto& path : cases) {
    std::error_code ours_ec, theirs_ec;
    const fs::path ours = platform::ResolveHostPath(path, ours_ec);
    const fs::path theirs = fs::weakly_canonical(path, theirs_ec);
    EXPECT_EQ(bool(ours_ec), bool(theirs_ec)) << path;
    EXPECT_EQ(ours.lexically_normal(), theirs.lexically_normal()) << path;
  }
  // Relative paths resolve against the current folder.
  const fs::path previous = fs::current_path();
  fs::current_path(base);
  std::error_code ec;
  const fs::path relative = platform::ResolveHostPath("link/inner", ec);
  fs::current_path(previous);
  EXPECT_EQ(relative, fs::canonical(base / "real/inner"));
}

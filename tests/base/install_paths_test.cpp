/*
 * Checks the path helpers used to locate an installation: joining, lexical normalising, stripping
 * version and Application folders, hashing the root into a suffix, reading a version file's first
 * line, and testing that files exist. Most tests are tables of inputs and expected wide strings.
 * The file tests write real files under a TempDir and reach them through their Windows-style
 * paths.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/install_paths.h"
#include "base/multi_inst.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(JoinPath, OneBackslashBetweenUnlessTheLeftEndsInASeparator) {
  struct Case {
    WString left, name, out;
  } cases[] = {
      {u"C:\\a", u"b", u"C:\\a\\b"},
      {u"C:\\a\\", u"b", u"C:\\a\\b"},
      {u"C:/a/", u"b", u"C:/a/b"},
      {u"C:\\a", u"", u"C:\\a\\"},
      {u"", u"b", u"\\b"},
  };
  // A separator is added only when the left side lacks one. An empty left side still gets one, so
  // the result starts with a backslash.
  for (const Case& c : cases) EXPECT_EQ(base::JoinPath(c.left, c.name), c.out);
}

TEST(NormalizePath, Table) {
  struct Case {
    WString in, out;
  } cases[] = {
      {u"", u""},
      {u"C:/a//b/./c/../d", u"C:\\a\\b\\d"},
      {u"\\\\?\\C:\\x", u"C:\\x"},
      {u"\\\\.\\C:\\x", u"C:\\x"},
      {u"\\\\?\\", u"\\\\?\\"},
      {u"C:\\a\\b\\", u"C:\\a\\b\\"},
      {u"C:\\a\\.", u"C:\\a\\"},
      {u"C:\\a\\b\\..", u"C:\\a\\"},
      {u"C:\\a\\b\\..\\", u"C:\\a\\"},
      {u"C:\\..\\x", u"C:\\x"},
      {u"C:\\..", u"C:\\"},
      {u"a\\..", u"."},
      {u".", u"."},
      {u"..\\a", u"..\\a"},
      {u"a\\..\\..", u".."},
      {u"..\\", u".."},
      {u"C:a\\.\\b", u"C:a\\b"},
      {u"\\\\server\\share\\x\\..\\y", u"\\\\server\\share\\y"},
      {u"C:\\Program Files\\Velmora\\Pelrin", u"C:\\Program Files\\Velmora\\Pelrin"},
  };
  // The cases show several rules. "." and ".." collapse per segment. The "\\?\" and "\\.\"
  // prefixes drop only when a path follows them. A ".." at a drive root is dropped. A relative
  // path that cancels out becomes ".".
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizePath(c.in), c.out) << platform::ToUtf8(c.in);
  }
}

TEST(InstallRoot, DropsTheVersionThenTheApplicationFolder) {
  struct Case {
    WString in, out;
  } cases[] = {
      {u"C:\\Foo\\Application\\1.2.3.4", u"C:\\Foo"},
      {u"C:\\Foo\\application", u"C:\\Foo"},
      {u"C:\\Foo\\1.2.3", u"C:\\Foo\\1.2.3"},
      {u"C:\\Foo\\1.2.3.4-beta", u"C:\\Foo"},
      {u"C:\\Foo\\Application\\x", u"C:\\Foo\\Application\\x"},
      {u"C:\\1.2.3.4", u"C:\\"},
      {u"C:\\Application", u"C:\\"},
      {u"C:\\", u"C:\\"},
      {u"C:\\Foo\\\\Application", u"C:\\Foo"},
  };
  // One trailing version folder is dropped first: four dotted parts, with a suffix allowed, while
  // three parts don't count. Then an Application folder in any letter case is dropped. An
  // Application folder above a non-version name stays.
  for (const auto& c : cases) {
    EXPECT_EQ(GetInstallRootFromExeDir(c.in), c.out) << platform::ToUtf8(c.in);
  }
}

TEST(ZoradaSuffix, IsTheSameForEveryFolderOfOneInstallation) {
  const WString expected = u"3D005DB5F4403E40A04B3EDB62A9EA41";  // MD5 of UTF-16LE "c:\foo"
  // The version folder, the Application folder, letter case and slash style all collapse to one
  // root before hashing. Only a different root changes the suffix.
  EXPECT_EQ(ComputeZoradaSuffix(u"C:\\Foo\\Application\\1.2.3.4"), expected);
  EXPECT_EQ(ComputeZoradaSuffix(u"C:\\foo"), expected);
  EXPECT_EQ(ComputeZoradaSuffix(u"c:\\FOO\\application"), expected);
  EXPECT_EQ(ComputeZoradaSuffix(u"C:/Foo//Application"), expected);
  EXPECT_NE(ComputeZoradaSuffix(u"C:\\Foo\\Application\\1.2.3"), expected);
  EXPECT_NE(ComputeZoradaSuffix(u"D:\\foo"), expected);
}

TEST(ReadFirstLine, TakesAtMost30BytesOfTheFirstLine) {
  test_support::TempDir tmp;
  struct Case {
    std::string content;
    WString line;
  } cases[] = {
      {std::string(40, 'a') + "\nsecond", WString(30, u'a')},
      {"5.10.1400.2000\r\nrest", u"5.10.1400.2000"},
      {"5.10.1400.2000", u"5.10.1400.2000"},
      {"\nsecond", u""},
      {"\xE4\xB8\xAD\xE6\x96\x87\n", u"\u4e2d\u6587"},
      {"a\rb\n", u"a\rb"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name, so an earlier case's content is never read again.
    const fs::path file = tmp.path() / ("f" + std::to_string(n++));
    test_support::WriteFile(file, c.content);
    // Reading stops at the first "\n" and drops a "\r" just before it, while a lone "\r" inside
    // the line stays. The bytes are decoded as UTF-8, and the 40-byte line comes back cut to 30.
    EXPECT_EQ(ReadFirstLine(platform::ToWindowsPath(file)), c.line) << c.content;
  }
  EXPECT_EQ(ReadFirstLine(platform::ToWindowsPath(tmp.path() / "missing")), u"");
  // A FIFO planted in place of a version file reads as none, without waiting
  // for a writer (in a child, so that such a wait shows as one that does not
  // end).
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test_support::ChildProcess child =
      test_support::ChildProcess::Fork([&] { return ReadFirstLine(platform::ToWindowsPath(fifo)).empty() ? 0 : 1; });
  EXPECT_EQ(child.Wait(), 0);
}

TEST(AllFilesExist, NeedsEveryName) {
  test_support::TempDir tmp;
  test_support::WriteFile(tmp.path() / "host" / "a.dll", "x");
  test_support::WriteFile(tmp.path() / "b.exe", "x");
  const WString folder = platform::ToWindowsPath(tmp.path());
  EXPECT_TRUE(AllFilesExist(folder, {}));
  EXPECT_TRUE(AllFilesExist(folder, {u"b.exe", u"host\\a.dll"}));
  EXPECT_FALSE(AllFilesExist(folder, {u"b.exe", u"c.exe"}));
  EXPECT_FALSE(AllFilesExist(folder + u"\\missing", {u"b.exe"}));
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling.exe");
  // A dangling symlink counts as missing, so existence follows the link's target.
  EXPECT_FALSE(AllFilesExist(folder, {u"dangling.exe"}));
}

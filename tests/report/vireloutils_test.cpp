/*
 * Tests the text, GUID and path helpers: UTF-8 checking and character counting, EnsureUtf8's
 * repair or code-page conversion of bytes, UTF-8/UTF-16 conversion, GUID text, and Windows-style
 * path handling. The path cases run against the host file system through platform::ToHostPath.
 * Byte inputs are written as spaced hex and turned into raw bytes by Unhex. The code-page cases
 * pick the source page through the PELRIN_ANSI_CODEPAGE environment variable before calling
 * EnsureUtf8.
 */
#include "report/utils/vireloutils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/known_folders.h"
#include "platform/paths.h"
#include "report/hex.h"
#include "support/temp_dir.h"

namespace report {
namespace {

using test_hex::Unhex;

TEST(Utf8Validity, Table) {
  struct Case {
    const char* hex;
    bool valid;
  };
  // Each row pairs a spaced-hex byte sequence with whether IsValidUtf8 must accept it; the empty
  // input counts as valid.
  const Case cases[] = {
      {"", true},           {"41 7F", true},       {"C2 80", true},         {"DF BF", true},
      {"C0 80", false},     {"C1 BF", false},      {"E0 A0 80", true},      {"E0 9F BF", false},
      {"ED 9F BF", true},   {"ED A0 80", false},   {"EF BF BF", true},      {"F0 90 80 80", true},
      {"F0 8F BF BF", false}, {"F4 8F BF BF", true}, {"F4 90 80 80", false}, {"F5 80 80 80", false},
      {"80", false},        {"BF", false},         {"FF", false},           {"C2", false},
      {"E1 80", false},     {"F1 80 80", false},   {"E1 80 41", false},     {"C2 41", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(Unhex(c.hex)), c.valid) << c.hex;
}

TEST(Utf8String, CountsCharactersAndKeepsOldTextOnFailure) {
  Utf8String s;
  EXPECT_EQ(s.count(), 0u);
  // One ASCII byte followed by a two-, a three- and a four-byte sequence: 1 + 2 + 3 + 4 = 10
  // bytes, which count() reports as 4 characters.
  s.Assign("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(s.count(), 4u);
  try {
    // A rejected Assign throws std::invalid_argument whose message ends in a newline, and it must
    // leave the earlier text and count as they were.
    s.Assign(std::string_view("\xED\xA0\x80"));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8 string\n");
  }
  EXPECT_EQ(s.text(), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(s.count(), 4u);
  s.Assign("ab\0cd");  // a C string ends at its zero
  EXPECT_EQ(s.text(), "ab");
}

TEST(EnsureUtf8, ValidTextPassesUnchanged) {
  EXPECT_EQ(EnsureUtf8(""), "");
  EXPECT_EQ(EnsureUtf8("plain ascii"), "plain ascii");
  EXPECT_EQ(EnsureUtf8("\xE4\xBD\xA0\xE5\xA5\xBD"), "\xE4\xBD\xA0\xE5\xA5\xBD");
}

TEST(EnsureUtf8, EveryRepairCanBeStoredAsJson) {
  // What the JSON writer refuses must never come out of the repair.
  const char* inputs[] = {"C0 80", "ED A0 80", "F4 90 80 80", "F0 8F BF BF", "FF FE", "41 C2", "E0 80 80 41"};
  for (const char* hex : inputs) {
    const std::string repaired = EnsureUtf8(Unhex(hex));
    EXPECT_TRUE(IsValidUtf8(repaired)) << hex;
    EXPECT_NO_THROW((void)nlohmann::json(repaired).dump()) << hex;
  }
}

TEST(EnsureUtf8, ConvertsFromTheAnsiCodePage) {
  // The code page comes from this environment setting, so the same bytes can convert differently
  // in different cases.
  ASSERT_EQ(setenv("PELRIN_ANSI_CODEPAGE", "936", 1), 0);
  EXPECT_EQ(EnsureUtf8("\xC4\xE3\xBA\xC3"), "\xE4\xBD\xA0\xE5\xA5\xBD");  // two Chinese characters
}

TEST(EnsureUtf8, LongConversionsAreKeptWhole) {
  // Every CP1252 byte 0x80 becomes three UTF-8 bytes: more than twice the
  // input, so a buffer of 2 x (n + 1) bytes would cut it.
  ASSERT_EQ(setenv("PELRIN_ANSI_CODEPAGE", "1252", 1), 0);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "\xE2\x82\xAC";
  // Ten input bytes must give 30 output bytes, while a buffer of 2 x (10 + 1) = 22 bytes would
  // hold only part of them.
  EXPECT_EQ(EnsureUtf8(std::string(10, '\x80')), expected);
}

TEST(EnsureUtf8, EmptyAfterConversionBecomesThePlaceholder) {
  // Two bytes, a zero and then 0xFF. As the case name says, the conversion leaves nothing, and
  // EnsureUtf8 then returns this fixed text rather than an empty string.
  EXPECT_EQ(EnsureUtf8(std::string("\0\xFF", 2)), "Invalid UTF-8 String");
}

TEST(Utf16Conversion, LengthsAndTerminators) {
  // A length of -1 converts up to the terminator. A non-negative length takes that many units, so
  // "hello" with 2 gives "he".
  EXPECT_EQ(Utf8ToUtf16("h\xC3\xA9llo", -1), u"h\u00e9llo");
  EXPECT_EQ(Utf8ToUtf16("hello", 2), u"he");
  EXPECT_EQ(Utf16ToUtf8(u"\u00e9t\u00e9", -1), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(Utf16ToUtf8(u"abc", 1), "a");
}

TEST(GuidText, FormatAndUniqueness) {
  const std::regex format("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  const std::string a = GenerateGuidText(), b = GenerateGuidText();
  EXPECT_TRUE(std::regex_match(a, format)) << a;
  EXPECT_NE(a, b);
}

TEST(ProgramPaths, ExeNameAndRoamingFolder) {
  EXPECT_EQ(CurrentExeFileName(), u"report_utils_tests");
  const WString roaming = GetRoamingAppDataDir();
  // The roaming folder must equal what platform::GetFolderPath gives for CSIDL_APPDATA, and it
  // must exist on the host once mapped.
  EXPECT_EQ(roaming, platform::GetFolderPath(platform::CSIDL_APPDATA).value_or(u"?"));
  const auto host = platform::ToHostPath(roaming);
  ASSERT_TRUE(host);
  EXPECT_TRUE(std::filesystem::is_directory(*host));
}

TEST(PathSeparators, NormaliseAndTrail) {
  WString p = u"C:/a//b\\\\\\\\c";
  NormalizePathSeparators(p);
  // Forward slashes become backslashes, and each run of separators, doubled or quadrupled,
  // collapses to one.
  EXPECT_EQ(p, u"C:\\a\\b\\c");
  WString empty;
  AddTrailingBackslash(empty);
  // An empty path gains a lone backslash. A path that ends in mixed separators ends in exactly one
  // backslash.
  EXPECT_EQ(empty, u"\\");
  WString trailed = u"C:\\x//";
  AddTrailingBackslash(trailed);
  EXPECT_EQ(trailed, u"C:\\x\\");
}

TEST(DirectoryTree, CreatesEveryMissingFolder) {
  ASSERT_TRUE(CreateDirectoryTree(u"C:/virelo_t/one//two"));
  const auto host = platform::ToHostPath(u"C:\\virelo_t\\one\\two");
  ASSERT_TRUE(host);
  EXPECT_TRUE(std::filesystem::is_directory(*host));
  // Only the folders above the file are built; the file itself is not created.
  ASSERT_TRUE(CreateParentDirectory(u"C:\\virelo_t\\p\\q\\file.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(*platform::ToHostPath(u"C:\\virelo_t\\p\\q")));
  EXPECT_FALSE(std::filesystem::exists(*platform::ToHostPath(u"C:\\virelo_t\\p\\q\\file.ini")));
}

TEST(DirectoryTree, RefusesPathsWithoutDriveAndBlockedPaths) {
  test_support::TempDir cwd;
  const auto old = std::filesystem::current_path();
  // An empty temporary working directory lets the is_empty check catch anything a refused relative
  // path might still create.
  std::filesystem::current_path(cwd.path());
  // Relative, UNC, rooted-without-drive and bare-name paths all return false.
  EXPECT_FALSE(CreateDirectoryTree(u"a\\b"));
  EXPECT_FALSE(CreateDirectoryTree(u"\\\\server\\share\\x"));
  EXPECT_FALSE(CreateDirectoryTree(u"\\x"));
  EXPECT_FALSE(CreateDirectoryTree(u"nothing"));
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  std::filesystem::current_path(old);

  const auto file = platform::ToHostPath(u"C:\\virelo_file");
  ASSERT_TRUE(file);
  test_support::WriteFile(*file, "x");
  // A regular file standing where a folder level should be makes the creation fail.
  EXPECT_FALSE(CreateDirectoryTree(u"C:\\virelo_file\\sub"));
}

}  // namespace
}  // namespace report

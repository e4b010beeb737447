/*
 * Checks how the installer reads version text: its own equals the build's version text, and a file
 * yields its FileVersion only when that is exactly four numbers of 16 bits each. A file with a
 * different FileVersion, with no FileVersion, with no version data at all, or that does not exist
 * yields 1.0.0.0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "platform/paths.h"
#include "support/temp_dir.h"
#include "support/version_file.h"
#include "tool/installer_version.h"

namespace fs = std::filesystem;

TEST(InstallerVersion, TheProgramsOwnFileVersion) {
  EXPECT_EQ(GetInstallerVersion(), PELRIN_VERSION_TEXT);
}

TEST(InstallerVersion, FixedFileVersionOfAFile) {
  test_support::TempDir dir;
  struct Case {
    const char* what;
    std::u16string_view strings;
    const char* expected;
  } cases[] = {
      {"file version, not product version",
       std::u16string_view(u"ProductVersion\0" u"9.9.9.9\0" u"FileVersion\0" u"1.2.3.4\0", 43), "1.2.3.4"},
      {"large fields", std::u16string_view(u"FileVersion\0" u"65535.0.10.65535\0", 29), "65535.0.10.65535"},
      {"three numbers", std::u16string_view(u"FileVersion\0" u"1.2.3\0", 18), "1.0.0.0"},
      {"a field above 16 bits", std::u16string_view(u"FileVersion\0" u"70000.1.1.1\0", 24), "1.0.0.0"},
      {"text in the version", std::u16string_view(u"FileVersion\0" u"1.2.3.4 beta\0", 25), "1.0.0.0"},
      {"no file version", std::u16string_view(u"ProductVersion\0" u"1.2.3.4\0", 23), "1.0.0.0"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "setup.exe";
    test_support::WriteElfWithVersionSection(file, test_support::VersionRecord(0x0409, 1200, c.strings));
    EXPECT_EQ(FileVersionTextOf(platform::ToWindowsPath(file)), c.expected) << c.what;
  }
  test_support::WriteFile(dir.path() / "plain.exe", "#!/bin/sh\n");
  EXPECT_EQ(FileVersionTextOf(platform::ToWindowsPath(dir.path() / "plain.exe")), "1.0.0.0");
  EXPECT_EQ(FileVersionTextOf(platform::ToWindowsPath(dir.path() / "missing.exe")), "1.0.0.0");
}

/*
 * Tests the Windows-style system helpers on a POSIX host: version checks driven by a JSON profile
 * named in an environment variable, executable path reporting by a probe program copied under new
 * names, known-folder lookup and caching, directory creation, resource extraction, version text
 * read from ELF files, privileges and security attributes, and the clipboard guard. Windows paths
 * map to host paths through ToHostPath and ToWindowsPath, so host filesystem checks show what the
 * Windows-style calls did. The profile variable stays set after a test that sets it, so later
 * readers in the same process see the last profile unless it is unset.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clipboard_guard.h"
#include "base/driver_service.h"
#include "base/exe_path.h"
#include "base/file_utils.h"
#include "base/known_folder.h"
#include "base/privilege.h"
#include "base/windows_version.h"
#include "platform/file_version.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/win_error.h"
#include "support/temp_dir.h"
#include "support/version_file.h"

namespace fs = std::filesystem;
using namespace platform;
using test_support::ReadFile;
using test_support::WriteFile;

namespace {

// Splits captured output with getline, which drops each newline; a trailing newline adds no empty
// last entry, so six printed lines give six entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Writes json to a new file and points the profile variable at it. The folder is static so every
// file outlives the call, and the counter names them profile0.json, profile1.json and so on, so no
// earlier profile file is overwritten.
void UseProfile(const std::string& json) {
  static test_support::TempDir dir;
  static int n = 0;
  const fs::path file = dir.path() / ("profile" + std::to_string(n++) + ".json");
  WriteFile(file, json);
  // The last argument 1 replaces any value set by an earlier call.
  setenv("PELRIN_PLATFORM_PROFILE", file.c_str(), 1);
}

}  // namespace

// Each row gives a profile and the expected answers of the four checks. The rows show that build
// 22000 is the first counted as Windows 11, version 6.4 counts as Windows 10 or later, 6.2 passes
// none of the checks, a profile with only build 21999 counts as 10 but not 11, and text that is
// not JSON falls back to the default.
TEST(WindowsVersion, ReleasesFromTheProfile) {
  struct Case {
    const char* profile;
    bool win11, win10, win81, win7;
  } cases[] = {
      {nullptr, true, true, true, false},  // default: Windows 11 22631
      {R"({"windows_version": {"major": 10, "minor": 0, "build": 19045}})", false, true, true, false},
      {R"({"windows_version": {"major": 10, "minor": 0, "build": 22000}})", true, true, true, false},
      {R"({"windows_version": {"major": 6, "minor": 3, "build": 9600}})", false, false, true, false},
      {R"({"windows_version": {"major": 6, "minor": 4, "build": 9841}})", false, true, true, false},
      {R"({"windows_version": {"major": 6, "minor": 2, "build": 9200}})", false, false, false, false},
      {R"({"windows_version": {"major": 6, "minor": 1, "build": 7601}})", false, false, false, true},
      {R"({"windows_version": {"build": 21999}})", false, true, true, false},
      {"not json", true, true, true, false},
  };
  for (const Case& c : cases) {
    // A null profile unsets the variable instead of writing a file, so the built-in default is
    // what gets read.
    if (c.profile) UseProfile(c.profile);
    else unsetenv("PELRIN_PLATFORM_PROFILE");
    const char* what = c.profile ? c.profile : "default";
    EXPECT_EQ(IsWindows11(), c.win11) << what;
    EXPECT_EQ(IsWindows10OrLater(), c.win10) << what;
    EXPECT_EQ(IsWindows81OrLater(), c.win81) << what;
    EXPECT_EQ(IsWindows7(), c.win7) << what;
  }
}

// Copies EXE_PROBE under each name and runs it; it must print six lines: the full Windows path
// twice, the file name, the stem, the folder and the version text. The rows show that the stem
// drops only the last ".exe", that a name with no extension is its own stem, and that ".exe" alone
// gives an empty stem.
TEST(ExePath, NamesOfTheRunningProgram) {
  test_support::TempDir dir;
  struct Case {
    const char* file;
    const char* stem;
  } cases[] = {{"setup.beta.exe", "setup.beta"}, {"PelrinInstaller", "PelrinInstaller"}, {".exe", ""}};
  for (const Case& c : cases) {
    const fs::path copy = dir.path() / c.file;
    fs::copy_file(EXE_PROBE, copy, fs::copy_options::overwrite_existing);
    std::string out;
    // Single quotes keep the copied path one shell word; a nonzero exit stops the case before its
    // output is read.
    ASSERT_EQ(test_support::RunCommand("'" + copy.string() + "'", &out), 0);
    const auto lines = Lines(out);
    // ASSERT rather than EXPECT so that lines is never indexed when the probe printed fewer lines.
    ASSERT_EQ(lines.size(), 6u) << out;
    const std::string windows_path = ToUtf8(ToWindowsPath(copy));
    EXPECT_EQ(lines[0], windows_path);
    EXPECT_EQ(lines[1], windows_path);
    EXPECT_EQ(lines[2], c.file);
    EXPECT_EQ(lines[3], c.stem);
    EXPECT_EQ(lines[4], ToUtf8(ToWindowsPath(dir.path())));
    EXPECT_EQ(lines[5], PELRIN_VERSION_TEXT) << "our binaries carry the project's version";
  }
}

// For APPDATA, the getter and the optional-returning query agree and a repeated call returns the
// same text; an unknown id gives an empty optional and makes the "Or" variant return its fallback.
TEST(KnownFolder, CachedPathsAndFallback) {
  const WString appdata = GetKnownFolderPath(CSIDL_APPDATA);
  EXPECT_EQ(appdata, *QueryKnownFolderPath(CSIDL_APPDATA));
  EXPECT_TRUE(appdata.ends_with(u"\\AppData\\Roaming"));
  EXPECT_EQ(GetKnownFolderPath(CSIDL_APPDATA), appdata);
  constexpr std::int32_t kUnknown = 0x7E;
  EXPECT_FALSE(QueryKnownFolderPath(kUnknown));
  EXPECT_EQ(GetKnownFolderPathOr(kUnknown, u"C:\\fallback"), u"C:\\fallback");
  // A fallback different from the one just used, so a fallback cached on the earlier call would
  // show here.
  EXPECT_EQ(GetKnownFolderPathOr(kUnknown, u"C:\\other"), u"C:\\other") << "an empty answer is not cached";
  EXPECT_EQ(GetKnownFolderPathOr(CSIDL_APPDATA, u"C:\\fallback"), appdata);

  // Many threads at once all get the one path.
  std::vector<std::thread> threads;
  std::vector<WString> seen(8);
  // Eight threads fetch LOCAL_APPDATA at once; each writes only its own slot of seen, so no lock
  // is needed, and every slot must equal the first.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = GetKnownFolderPath(CSIDL_LOCAL_APPDATA); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

// EnsureDirectory fails on an empty path, creates a nested tree in one call, reports success for
// an existing regular file and leaves it a file, fails for a path below a file and fails on a
// drive letter with no mapping.
TEST(EnsureDirectory, ExistingEntriesAndNewTrees) {
  const WString base = u"C:\\Ensure";
  EXPECT_FALSE(EnsureDirectory(u""));
  EXPECT_TRUE(EnsureDirectory(base + u"\\a\\b\\c"));
  EXPECT_TRUE(fs::is_directory(*ToHostPath(base + u"\\a\\b\\c")));
  WriteFile(*ToHostPath(base + u"\\file.txt"), "x");
  EXPECT_TRUE(EnsureDirectory(base + u"\\file.txt"));
  EXPECT_TRUE(fs::is_regular_file(*ToHostPath(base + u"\\file.txt")));
  EXPECT_FALSE(EnsureDirectory(base + u"\\file.txt\\below")) << "a file is in the way";
  EXPECT_FALSE(EnsureDirectory(u"Q:\\nodrive"));
}

// ExtractResourceToFile returns 0 both when it writes and when it has nothing to do; only a target
// that cannot be opened yields a system error code.
TEST(ExtractResourceToFile, WritesReplacesOrSkips) {
  HMODULE self = GetModuleHandleW(nullptr);
  const WString dir = u"C:\\Extract\\deep";
  const std::string payload = ReadFile(fs::path(PELRIN_SOURCE_DIR) / "tests/base/data/payload.txt");
  const std::string blob = ReadFile(fs::path(PELRIN_SOURCE_DIR) / "tests/base/data/blob.bin");
  ASSERT_FALSE(payload.empty());

  // Replacing a longer file leaves only the resource.
  const WString target = dir + u"\\payload.txt";
  // The target is filled with 5000 bytes first, so a write that did not truncate would leave
  // trailing 'z' bytes after the payload.
  WriteFile(*ToHostPath(target), std::string(5000, 'z'));
  EXPECT_EQ(ExtractResourceToFile(self, MAKEINTRESOURCEW(901), target, RT_RCDATA), 0u);
  EXPECT_EQ(ReadFile(*ToHostPath(target)), payload);

  // Text types and "#id" names, case-insensitively.
  EXPECT_EQ(ExtractResourceToFile(self, u"#102", dir + u"\\blob.bin", u"zipres"), 0u);
  // The resource is given by a "#"-prefixed text id and a text type, and must produce the same
  // bytes as the data file.
  EXPECT_EQ(ReadFile(*ToHostPath(dir + u"\\blob.bin")), blob);

  // A missing resource: 0, no file, but the parent folder may exist.
  const WString missing = u"C:\\Extract\\new\\missing.bin";
  // An id with no resource still returns 0 and writes nothing, yet the parent folder it would have
  // used may be created.
  EXPECT_EQ(ExtractResourceToFile(self, MAKEINTRESOURCEW(903), missing, RT_RCDATA), 0u);
  EXPECT_FALSE(fs::exists(*ToHostPath(missing)));
  EXPECT_TRUE(fs::is_directory(*ToHostPath(u"C:\\Extract\\new")));
  // A known id under a type it was not stored with counts as missing too.
  EXPECT_EQ(ExtractResourceToFile(self, MAKEINTRESOURCEW(901), missing, u"OTHER"), 0u);

  // Nothing to do.
  EXPECT_EQ(ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(901), target, RT_RCDATA), 0u);
  EXPECT_EQ(ExtractResourceToFile(self, nullptr, target, RT_RCDATA), 0u);
  EXPECT_EQ(ExtractResourceToFile(self, MAKEINTRESOURCEW(901), u"", RT_RCDATA), 0u);
  EXPECT_EQ(ExtractResourceToFile(self, MAKEINTRESOURCEW(901), target, u""), 0u);

  // A target that cannot be created reports the system error.
  EXPECT_EQ(ExtractResourceToFile(self, MAKEINTRESOURCEW(901), dir, RT_RCDATA), ERROR_DIRECTORY);
}

// The running test binary is an ELF file whose version text must equal the project's version; a
// file with no record, a missing file and an unmapped drive all give empty text.
TEST(GetFileVersionText, OurRecordOrNothing) {
  EXPECT_EQ(ToUtf8(GetFileVersionText(ToWindowsPath(fs::read_symlink("/proc/self/exe")))), PELRIN_VERSION_TEXT);

  test_support::TempDir dir;
  WriteFile(dir.path() / "plain.txt", "no version here");
  EXPECT_EQ(GetFileVersionText(ToWindowsPath(dir.path() / "plain.txt")), u"");
  EXPECT_EQ(GetFileVersionText(ToWindowsPath(dir.path() / "missing.exe")), u"");
  EXPECT_EQ(GetFileVersionText(u"Q:\\nodrive.exe"), u"");

  // Each row writes an ELF file with a version section built by VersionRecord from a string table
  // of NUL-terminated keys and values. The explicit lengths keep the embedded NULs:
  // "A\0x\0FileVersion\0" is 16 units plus "2.3\0" is 4, giving 20. In the last row "12" has no
  // terminator, so the value runs past the table and is rejected.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
    WString expected;
  } cases[] = {
      {"FileVersion among other texts", test_support::VersionRecord(0x0409, 1200, std::u16string_view(u"A\0x\0FileVersion\0" u"2.3\0", 20)),
       u"2.3"},
      {"the key compares case-insensitively", test_support::VersionRecord(0x0804, 0x04b0, std::u16string_view(u"FILEVERSION\0" u"9\0", 14)),
       u"9"},
      {"no FileVersion", test_support::VersionRecord(0x0409, 1200, std::u16string_view(u"ProductVersion\0" u"1\0", 17)), u""},
      {"value runs past the record", test_support::VersionRecord(0x0409, 1200, std::u16string_view(u"FileVersion\0" u"12", 14)), u""},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for every row; the last one written is reused below.
    const fs::path file = dir.path() / "v.exe";
    test_support::WriteElfWithVersionSection(file, c.record);
    EXPECT_EQ(GetFileVersionText(ToWindowsPath(file)), c.expected) << c.what;
  }
  // A record whose size field lies is not used.
  auto bad = test_support::VersionRecord(0x0409, 1200, std::u16string_view(u"FileVersion\0" u"1\0", 14));
  bad[8] = 0xFF;
  test_support::WriteElfWithVersionSection(dir.path() / "bad.exe", bad);
  EXPECT_EQ(GetFileVersionText(ToWindowsPath(dir.path() / "bad.exe")), u"");
  // A truncated ELF file.
  const std::string head = ReadFile(dir.path() / "v.exe").substr(0, 80);
  WriteFile(dir.path() / "cut.exe", head);
  EXPECT_EQ(GetFileVersionText(ToWindowsPath(dir.path() / "cut.exe")), u"");
}

// IsProcessElevated must match whether the effective user is root; known privilege names can be
// enabled and disabled, and an unknown name fails.
TEST(Privilege, ElevationPrivilegesAndAttributes) {
  EXPECT_EQ(IsProcessElevated(), geteuid() == 0);
  EXPECT_TRUE(EnablePrivilege(true, u"SeDebugPrivilege"));
  EXPECT_TRUE(EnablePrivilege(false, u"SeDebugPrivilege"));
  EXPECT_TRUE(EnablePrivilege(true, u"SeShutdownPrivilege"));
  EXPECT_FALSE(EnablePrivilege(true, u"SeNoSuchPrivilege"));

  // Two calls return the same pointer, so callers share one object; it must be sized correctly,
  // not inheritable, carry a descriptor and map to host file mode 0600.
  SECURITY_ATTRIBUTES* sa = NullDaclSecurityAttributes();
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa, NullDaclSecurityAttributes());
  EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_FALSE(sa->bInheritHandle);
  ASSERT_NE(sa->lpSecurityDescriptor, nullptr);
  EXPECT_EQ(ObjectFileMode(sa), 0600u);

  EXPECT_FALSE(RemoveGetVtDriverService());
}

// The guard is given an open clipboard and an allocated block, then an exception leaves its scope;
// its destructor must free the block, so it can no longer be locked, and close the clipboard, so
// another thread can open it.
TEST(Clipboard, GuardClosesAndFreesOnEveryWayOut) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_NE(block, nullptr);
  try {
    base::clipboard::ClipboardGuard guard;
    ASSERT_TRUE(OpenClipboard(nullptr));
    // The guard's fields are set only after OpenClipboard succeeded, so it is told to close only
    // what is really open.
    guard.opened = true;
    guard.block = block;
    throw base::clipboard::ClipboardException("SetClipboardData failed", 5);
  } catch (const base::clipboard::ClipboardException& e) {
    EXPECT_STREQ(e.what(), "SetClipboardData failed");
    EXPECT_EQ(e.code, 5);
  }
  EXPECT_EQ(GlobalLock(block), nullptr) << "the block was freed";
  bool other_thread_opened = false;
  // Opening from another thread, so success means this thread no longer holds the clipboard.
  std::thread([&] {
    other_thread_opened = OpenClipboard(nullptr);
    if (other_thread_opened) CloseClipboard();
  }).join();
  EXPECT_TRUE(other_thread_opened) << "the clipboard was closed";
  // A null message gives the fallback text instead of a null what().
  EXPECT_STREQ(base::clipboard::ClipboardException(nullptr, 0).what(), "Unknown exception");
}

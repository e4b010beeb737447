#include "platform/seven_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::RunCommand;
using test_support::SmallTmpfs;
using test_support::TempDir;
using test_support::WriteFile;

// Packs the contents of `source` with 7zz and the given switches.
fs::path Pack7zz(const fs::path& source, const fs::path& archive, const std::string& switches) {
  const std::string command = "cd '" + source.string() + "' && 7zz a -bd -bso0 -bsp0 " + switches + " '" +
                              archive.string() + "' . >/dev/null";
  EXPECT_EQ(RunCommand(command), 0) << command;
  return archive;
}

// Every file below `root` as relative path -> content ("<dir>" for folders).
std::map<std::string, std::string> Listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path());
  }
  return out;
}

struct PackCase {
  const char* label;
  const char* switches;
};

// CTest names the cases by what these print.
void PrintTo(const PackCase& c, std::ostream* out) { *out << c.label; }

class SevenZipFromRealTool : public ::testing::TestWithParam<PackCase> {};

TEST_P(SevenZipFromRealTool, ExtractsEveryEntryAsPacked) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src / "resources/icon");
  fs::create_directories(src / "empty folder");
  WriteFile(src / "Setup.exe", "#!/bin/sh\nexit 0\n");
  WriteFile(src / "resources/icon/apk.ico", std::string(70000, 'i'));
  WriteFile(src / "Übersicht 中文.txt", "non-ascii name");
  for (int i = 0; i < 300; ++i) WriteFile(src / ("small/f" + std::to_string(i) + ".txt"), std::to_string(i * 7));
  // A little x86 code so that the BCJ filters have something to convert.
  std::string code;
  for (int i = 0; i < 20000; ++i) code += std::string("\xE8\x10\x20\x00\x00\x90", 6);
  WriteFile(src / "program.dll", code);

  const fs::path archive = Pack7zz(src, tmp.path() / "c.7z", GetParam().switches);
  const fs::path out = tmp.path() / "out";
  const platform::ExtractResult result = platform::ExtractSevenZip(archive, out);
  ASSERT_TRUE(result.ok()) << result.error_code << " " << result.message;
  EXPECT_EQ(Listing(out), Listing(src));
  struct stat st {};
  ASSERT_EQ(::stat((out / "Setup.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_NE(st.st_mode & S_IRUSR, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SevenZipFromRealTool,
    ::testing::Values(PackCase{"lzma2", "-m0=lzma2 -ms=off"}, PackCase{"solid", "-m0=lzma2 -ms=on -mx=9"},
                      PackCase{"bcj2", "-m0=BCJ2 -m1=LZMA:d25 -m2=LZMA:d19 -m3=LZMA:d19 -mb0:1 -mb0s1:2 -mb0s2:3"},
                      PackCase{"bcj_lzma", "-mf=BCJ -m0=lzma"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SevenZipExtract, DamagedOrMissingArchiveFailsWithCodeAndText) {
  TempDir tmp;
  WriteFile(tmp.path() / "bad.7z", "7z\xBC\xAF\x27\x1C garbage");
  for (const fs::path& archive : {tmp.path() / "bad.7z", tmp.path() / "missing.7z"}) {
    const platform::ExtractResult r = platform::ExtractSevenZip(archive, tmp.path() / "out");
    EXPECT_NE(r.error_code, 0) << archive;
    EXPECT_FALSE(r.message.empty()) << archive;
  }
}

TEST(SevenZipExtract, ReaderIsReady) {
  std::string message;
  EXPECT_TRUE(platform::SevenZipReaderReady(&message)) << message;
}

// Hostile archives are written with libarchive's 7z writer, since 7zz will
// not store such names.
struct HostileEntry {
  std::string path;
  std::string symlink;  // empty: a file (or a hard link when hardlink is set)
  std::string hardlink;
};

void WriteHostile(const fs::path& archive_path, const std::vector<HostileEntry>& entries) {
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, archive_path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    const std::string body = "owned";
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (!e.hardlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_perm(entry, 0644);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(body.size()));
    }
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (e.symlink.empty() && e.hardlink.empty()) archive_write_data(a, body.data(), body.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

struct HostileCase {
  const char* label;
  std::vector<HostileEntry> entries;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.label; }

class SevenZipHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(SevenZipHostile, FailsAndWritesNothingOutsideTheFolder) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  std::vector<HostileEntry> entries = GetParam().entries;
  for (auto& e : entries) {
    // "@OUT@" stands for the folder beside the target (absolute).
    if (auto pos = e.path.find("@OUT@"); pos != std::string::npos) e.path.replace(pos, 5, outside.string());
    if (auto pos = e.symlink.find("@OUT@"); pos != std::string::npos) e.symlink.replace(pos, 5, outside.string());
  }
  const fs::path archive = tmp.path() / "h.7z";
  WriteHostile(archive, entries);
  const fs::path dir = tmp.path() / "target" / "dir";
  const platform::ExtractResult r = platform::ExtractSevenZip(archive, dir);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.message.empty());
  EXPECT_TRUE(fs::is_empty(outside)) << "written outside: " << fs::begin(fs::directory_iterator(outside))->path();
  EXPECT_FALSE(fs::exists(tmp.path() / "target" / "x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SevenZipHostile,
    ::testing::Values(
        HostileCase{"dotdot", {{"ok.txt", "", ""}, {"../x", "", ""}}},
        HostileCase{"dotdot_deep", {{"a/../../x", "", ""}}},
        HostileCase{"absolute", {{"@OUT@/x", "", ""}}},
        HostileCase{"link_out_then_file", {{"link", "@OUT@", ""}, {"link/x", "", ""}}},
        HostileCase{"link_to_etc", {{"etc", "/etc", ""}}},
        HostileCase{"relative_link_out", {{"sub/up", "../../../outside", ""}, {"sub/up/x", "", ""}}},
        HostileCase{"link_inside_then_outside",
                    {{"inner", "", ""}, {"in", "inner", ""}, {"in2", "in/../../../outside", ""}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SevenZipExtract, LinkInsideTheFolderIsKept) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "l.7z";
  WriteHostile(archive, {{"real.txt", "", ""}, {"sub/alias", "../real.txt", ""}});
  const fs::path dir = tmp.path() / "dir";
  const platform::ExtractResult r = platform::ExtractSevenZip(archive, dir);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(fs::is_symlink(dir / "sub/alias"));
  EXPECT_EQ(ReadFile(dir / "sub/alias"), "owned");
}

// Bytes that no compressor shrinks.
std::string RandomBytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Every link below `root` whose target, resolved, lies outside `root`.
std::vector<std::string> LinksLeadingOut(const fs::path& root) {
  std::vector<std::string> out;
  const fs::path real_root = fs::canonical(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) continue;
    const fs::path resolved = fs::weakly_canonical(e.path());
    const auto rel = resolved.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..") out.push_back(e.path().string() + " -> " + resolved.string());
  }
  return out;
}

// A disk too small for the archive's files: nothing is written at all, so
// the disk the rest of the machine shares stays usable.
TEST(SevenZipRoom, ArchiveLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  SmallTmpfs disk(16u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  WriteFile(src / "Setup.exe", "#!/bin/sh\nexit 0\n");
  WriteFile(src / "engine.bin", RandomBytes(24u << 20));
  const fs::path archive = Pack7zz(src, tmp.path() / "big.7z", "-mx=1");
  const fs::path dir = disk.path() / "Component" / "big";
  const platform::ExtractResult r = platform::ExtractSevenZip(archive, dir);
  EXPECT_EQ(r.error_code, ENOSPC) << r.message;
  EXPECT_TRUE(fs::is_empty(dir)) << "written although it cannot fit";
}

// The space check counts bytes, a disk counts blocks: many small files pass
// the check and still fill a 1 MiB disk. The failed write fails the archive.
TEST(SevenZipRoom, WriteOnAFullDiskFailsTheArchive) {
  SmallTmpfs disk(1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  for (int i = 0; i < 600; ++i) WriteFile(src / ("f" + std::to_string(i) + ".txt"), std::string(100, 'a' + i % 26));
  const fs::path archive = Pack7zz(src, tmp.path() / "many.7z", "-m0=lzma2");
  const platform::ExtractResult r = platform::ExtractSevenZip(archive, disk.path() / "many");
  EXPECT_EQ(r.error_code, ENOSPC) << r.message;
  EXPECT_FALSE(r.message.empty());
}

// 200 MiB of zeros in a 30 KiB archive: a bomb, refused before it fills the
// disk, whatever the disk's size.
TEST(SevenZipRoom, ArchiveExpandingFarBeyondAnyComponentIsRefused) {
  SmallTmpfs disk(64u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  TempDir tmp;
  const fs::path archive = tmp.path() / "bomb.7z";
  ASSERT_EQ(RunCommand("head -c 200M /dev/zero | 7zz a -bd -bso0 -bsp0 -sizeros.bin '" + archive.string() +
                       "' >/dev/null"),
            0);
  const fs::path dir = disk.path() / "bomb";
  const platform::ExtractResult r = platform::ExtractSevenZip(archive, dir);
  EXPECT_EQ(r.error_code, platform::kRefusedEntry) << r.message;
  EXPECT_TRUE(fs::is_empty(dir));
}

// Links that each read as staying inside, but lead out through another
// link: L at depth 30 climbs back to the folder itself, and M climbs two
// more steps through L. 7zz stores M before L, so M alone looks harmless
// when it is made.
TEST(SevenZipLinks, LinkThroughALinkLeadingOutIsRefusedAndNotLeft) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::path deep;
  std::string climb;
  for (int i = 1; i <= 30; ++i) {
    deep /= "d" + std::to_string(i);
    climb += i == 1 ? ".." : "/..";
  }
  fs::create_directories(src / deep);
  fs::create_symlink(climb, src / deep / "L");
  fs::create_symlink((deep / "L" / ".." / ".." / "victim").string(), src / "M");
  WriteFile(src / "Setup.exe", "#!/bin/sh\nexit 0\n");
  const fs::path archive = Pack7zz(src, tmp.path() / "chain.7z", "-snl");
  const fs::path dir = tmp.path() / "a" / "b" / "dir";
  const platform::ExtractResult r = platform::ExtractSevenZip(archive, dir);
  EXPECT_EQ(r.error_code, platform::kRefusedEntry) << r.message;
  EXPECT_EQ(LinksLeadingOut(dir), std::vector<std::string>{});
}

// A link made first reads as inside; a link made after it turns a folder on
// its way into the folder itself, which makes the first one lead out.
TEST(SevenZipLinks, LaterLinkThatTurnsAnEarlierOneOutwardIsRefused) {
  TempDir tmp;
  const fs::path archive = tmp.path() / "order.7z";
  WriteHostile(archive, {{"A", "s/x/../../victim", ""}, {"s", ".", ""}, {"ok.txt", "", ""}});
  const fs::path dir = tmp.path() / "t" / "dir";
  const platform::ExtractResult r = platform::ExtractSevenZip(archive, dir);
  EXPECT_EQ(r.error_code, platform::kRefusedEntry) << r.message;
  EXPECT_EQ(LinksLeadingOut(dir), std::vector<std::string>{});
}

// A FIFO or device node in an archive is not made: whatever opens it later
// would hang or reach a device.
TEST(SevenZipLinks, FifoAndDeviceNodesAreNotCreated) {
  for (const mode_t type : {mode_t{AE_IFIFO}, mode_t{AE_IFCHR}, mode_t{AE_IFBLK}}) {
    TempDir tmp;
    const fs::path archive_path = tmp.path() / "special.7z";
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, archive_path.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "node");
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, 0666);
    archive_entry_set_rdev(entry, makedev(1, 3));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);

    const fs::path dir = tmp.path() / "dir";
    const platform::ExtractResult r = platform::ExtractSevenZip(archive_path, dir);
    EXPECT_FALSE(r.ok()) << type;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "node"))) << type;
  }
}

}  // namespace

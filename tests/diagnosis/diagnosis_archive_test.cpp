/*
 * Tests the diagnosis archive. Covered are its name filters and the log copiers (CopyLogs,
 * CopyLogsRecursive, CopySdkLogTrimmed): their name prefixes, duplicate handling, refusal of
 * symbolic links anywhere on the way, and trimming and rotation of the SDK log. GenerateZip is
 * then run end to end, and its 7z output is listed and unpacked with the external 7zz tool. The
 * run fixture initialises MultiInst for "Pelrin" before asking it for the product temporary folder
 * and the user temporary path, which the later tests fill with logs and planted links. Event logs
 * are read through whatever journalctl comes first on PATH.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/multi_inst.h"
#include "common/pure_c++/feedback/diagnosis/diagnosis_archive.h"
#include "diagnosis/diagnosis_fixture.h"
#include "platform/event_log.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using diagnosis_test::ReadText;
using diagnosis_test::WriteText;

// The entry names of a 7z archive, as 7-Zip itself lists them.
std::set<std::string> ListArchive(const fs::path& archive) {
  // -slt prints one "Path = " line per entry and -ba drops the headers. Stderr is merged, and the
  // path is single-quoted so spaces survive the shell.
  const std::string command = "7zz l -slt -ba '" + archive.string() + "' 2>&1";
  std::set<std::string> names;
  FILE* pipe = popen(command.c_str(), "r");
  // If 7zz cannot be started the set stays empty, so later name checks fail instead of crashing.
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // 7 is the length of "Path = "; what follows is the entry name.
    if (text.rfind("Path = ", 0) == 0) names.insert(text.substr(7));
  }
  pclose(pipe);
  return names;
}

// value() throws when the Windows-style path has no host equivalent, which fails the test.
fs::path Host(const WString& windows_path) { return platform::ToHostPath(windows_path).value(); }

// A log of `lines` numbered lines, each padded to `width` bytes with its newline.
std::string NumberedLog(int lines, size_t width) {
  std::string text;
  text.reserve(static_cast<size_t>(lines) * width);
  for (int i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    text += line + "\n";
  }
  return text;
}

// Per the table, case matters ("Setup.LOG" is no log) and a bare ".log" is one. "a.log.1" and
// "settings.xml" pass as box folder names but not as log names.
TEST(DiagnosisArchive, Filters) {
  struct Case {
    const char* name;
    bool log;
    bool box;
  } cases[] = {
      {"a.log", true, true},         {"crash.xlog", true, false},     {"tombstone_03", true, false},
      {"logcatd.1", true, false},    {"context_menu_x", true, false}, {"Setup.LOG", false, false},
      {"a.log.1", false, true},      {"settings.xml", false, true},  {".log", true, true},
      {"tombston", false, false},    {"x.xml.bak", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnosis::IsLogName(c.name), c.log) << c.name;
    EXPECT_EQ(diagnosis::IsBoxFolderName(c.name), c.box) << c.name;
  }
  // A version folder name has exactly four nonempty numeric parts; three, five, letters or an
  // empty part all fail.
  for (const char* yes : {"5.2.1.1042", "0.0.0.0", "10.20.30.40"}) EXPECT_TRUE(diagnosis::IsVersionFolderName(yes));
  for (const char* no : {"5.2.1", "5.2.1.1042.7", "5.2.1.a", "v5.2.1.1", "5.2..1.1"}) {
    EXPECT_FALSE(diagnosis::IsVersionFolderName(no)) << no;
  }
}

// CopyLogs walks subfolders but names copies by file name only, so of the two x.log files one
// survives and either is accepted. x.txt is skipped as no log.
TEST(DiagnosisArchive, CopiersKeepFirstOrLast) {
  test_support::TempDir src("src"), dst("dst");
  WriteText(src.path() / "one" / "x.log", "first");
  WriteText(src.path() / "two" / "x.log", "second");
  WriteText(src.path() / "two" / "x.txt", "no log");
  diagnosis::CopyLogs(u"[l]", src.path(), dst.path());
  EXPECT_FALSE(fs::exists(dst.path() / "[l]x.txt"));
  const std::string kept = ReadText(dst.path() / "[l]x.log");
  EXPECT_TRUE(kept == "first" || kept == "second");
  // The recursive copier names by relative path, so both arrive.
  diagnosis::CopyLogsRecursive(u"[r]", src.path(), dst.path());
  EXPECT_EQ(ReadText(dst.path() / "[r]one_x.log"), "first");
  EXPECT_EQ(ReadText(dst.path() / "[r]two_x.log"), "second");
  // Same name twice: the plain copier keeps the first, the recursive one the last.
  WriteText(src.path() / "one" / "x.log", "changed");
  // Given a single file whose copy already exists, CopyLogs leaves the earlier copy untouched.
  diagnosis::CopyLogs(u"[l]", src.path() / "one" / "x.log", dst.path());
  EXPECT_EQ(ReadText(dst.path() / "[l]x.log"), kept);
  diagnosis::CopyLogsRecursive(u"[r]", src.path(), dst.path());
  EXPECT_EQ(ReadText(dst.path() / "[r]one_x.log"), "changed");
}

// A .log link to a file and a .log link to a folder are both skipped by every copier, including
// when the link is named directly; only the real file arrives, once per walking copier.
TEST(DiagnosisArchive, LinksAreNotCopied) {
  test_support::TempDir src("src"), dst("dst"), secret("secret");
  WriteText(secret.path() / "shadow", "secret");
  WriteText(secret.path() / "inner" / "deep.log", "secret too");
  WriteText(src.path() / "real.log", "real");
  std::filesystem::create_symlink(secret.path() / "shadow", src.path() / "planted.log");
  std::filesystem::create_directory_symlink(secret.path() / "inner", src.path() / "linked.log");
  diagnosis::CopyLogs(u"[l]", src.path(), dst.path());
  diagnosis::CopyLogs(u"[f]", src.path() / "planted.log", dst.path());
  diagnosis::CopyLogsRecursive(u"[r]", src.path(), dst.path());
  std::set<std::string> copied;
  for (const auto& entry : fs::directory_iterator(dst.path())) copied.insert(entry.path().filename().string());
  EXPECT_EQ(copied, (std::set<std::string>{"[l]real.log", "[r]real.log"}));
}

// A source folder that is itself a link is not walked, by any copier.
TEST(DiagnosisArchive, LinkedFolderIsNotWalked) {
  test_support::TempDir src("src"), dst("dst"), secret("secret");
  WriteText(secret.path() / "private.log", "secret");
  WriteText(secret.path() / "PC_QIV_SDK.log", "secret sdk");
  WriteText(secret.path() / "deep" / "inner.log", "secret too");
  const fs::path linked = src.path() / "AndroidEmulator";
  fs::create_directory_symlink(secret.path(), linked);
  // All four copiers are handed the linked folder itself and must write nothing.
  diagnosis::CopyLogs(u"[l]", linked, dst.path());
  diagnosis::CopyLogs(u"[p]", linked, dst.path(), WString(u"PC_QIV_SDK"));
  diagnosis::CopySdkLogTrimmed(u"[t]", linked, dst.path());
  diagnosis::CopyLogsRecursive(u"[r]", linked, dst.path());
  EXPECT_TRUE(fs::is_empty(dst.path())) << fs::begin(fs::directory_iterator(dst.path()))->path();
}

TEST(DiagnosisArchive, SdkLogTrimmedAndRotated) {
  test_support::TempDir src("src"), dst("dst");
  const fs::path log = src.path() / "PC_QIV_SDK.log";

  // Exactly the limit: copied whole, left in place.
  WriteText(log, std::string(diagnosis::kSdkLogWholeCopyMaxBytes, 'a'));
  // kSdkLogWholeCopyMaxBytes bytes exactly is still within the limit, so the copy is whole and no
  // rotation happens.
  diagnosis::CopyLogs(u"[t]", src.path(), dst.path(), WString(u"PC_QIV_SDK"));
  EXPECT_EQ(fs::file_size(dst.path() / "[t]PC_QIV_SDK.log"), diagnosis::kSdkLogWholeCopyMaxBytes);
  EXPECT_TRUE(fs::exists(log));
  fs::remove(dst.path() / "[t]PC_QIV_SDK.log");

  // One byte more: the tail goes into the archive, the whole into ".bak".
  // 51,909 full lines of 202 bytes and a last one cut short, without newline.
  std::string content = NumberedLog(51'910, 202);
  content.resize(diagnosis::kSdkLogWholeCopyMaxBytes + 1);
  const std::int64_t newlines = 51'909;
  WriteText(log, content);
  WriteText(src.path() / "PC_QIV_SDK.log.bak", "old backup");
  WriteText(src.path() / "deeper" / "PC_QIV_SDK_2.log", "other");
  diagnosis::CopyLogs(u"[t]", src.path(), dst.path(), WString(u"PC_QIV_SDK"));
  EXPECT_FALSE(fs::exists(log));
  // The whole log replaces the old ".bak" and leaves the original place, while other SDK-named
  // logs in subfolders are copied as they are.
  EXPECT_EQ(ReadText(src.path() / "PC_QIV_SDK.log.bak"), content);
  EXPECT_EQ(ReadText(dst.path() / "[t]PC_QIV_SDK_2.log"), "other");
  // Lines whose index is above (newlines - 50000) are kept, each with a line end.
  const auto first_kept = static_cast<size_t>(newlines - diagnosis::kSdkLogTailLines + 1);
  EXPECT_EQ(ReadText(dst.path() / "[t]PC_QIV_SDK.log"), content.substr(first_kept * 202) + "\n");
}

TEST(DiagnosisArchive, SdkLogStillWrittenIsNotDeleted) {
  test_support::TempDir src("src"), dst("dst");
  const fs::path log = src.path() / "PC_QIV_SDK.log";
  // 60,000 lines of 200 bytes are 12,000,000 bytes, enough that the checks below see a ".bak" and
  // a trimmed copy.
  WriteText(log, NumberedLog(60'000, 200));
  std::ofstream writer(log, std::ios::app);  // the SDK still has it open
  diagnosis::CopySdkLogTrimmed(u"[t]", src.path(), dst.path());
  // The open writer keeps the original in place, yet the backup and the tail are still made.
  EXPECT_TRUE(fs::exists(log));
  EXPECT_TRUE(fs::exists(src.path() / "PC_QIV_SDK.log.bak"));
  EXPECT_TRUE(fs::exists(dst.path() / "[t]PC_QIV_SDK.log"));
}

class DiagnosisArchiveRun : public testing::Test {
 protected:
  void SetUp() override {
    // MultiInst must be initialised before its folders are asked for.
    MultiInst::Instance().Init(u"Pelrin");
    temp_ = Host(MultiInst::Instance().GetTempDir(TempFolder::kProduct));
    user_temp_ = Host(platform::GetTempPath());
  }
  fs::path temp_;
  fs::path user_temp_;
};

TEST_F(DiagnosisArchiveRun, PacksWhatItGathers) {
  // The event logs come from the journal: a stand-in tells how it was asked.
  test_support::TempDir bin("bin");
  // The script prints "journal" and its arguments, so the archive's event log files show how
  // journalctl was called.
  WriteText(bin.path() / "journalctl", "#!/bin/sh\necho \"journal $*\"\n");
  fs::permissions(bin.path() / "journalctl", fs::perms::owner_all);
  // Prepending the script's folder makes it win over any real journalctl.
  setenv("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  WriteText(user_temp_ / "Velmora" / "Pelrin" / "pelrin_install.log", "installer log");
  WriteText(temp_ / "logs" / "a" / "b.log", "nested");
  WriteText(temp_ / "uninstall.log", "uninstall");
  WriteText(temp_ / "Setup.LOG", "not a log");
  WriteText(temp_ / "PC_QIV_SDK.log", "sdk");
  WriteText(temp_ / "x" / "netsdk-1.txt", "net");
  const fs::path product = Host(MultiInst::Instance().GetComponentDir(1, false));
  WriteText(product / "5.2.1.1042" / "logs" / "engine.log", "engine");
  // A three-part version folder fails the version filter, so its log must not reach the archive.
  WriteText(product / "5.2.1" / "logs" / "three.log", "three parts");
  const fs::path archive = temp_ / "PelrinDiagnosis-1.7z";

  ASSERT_TRUE(diagnosis::GenerateZip(archive));
  const auto names = ListArchive(archive);
  for (const char* expected : {"system_top.log", "diagnosis.log", "[temp-pelrin-install]pelrin_install.log",
                               "[temp-pelrin-logs]a_b.log", "[temp-uninstall]uninstall.log",
                               "[temp-PC_QIV_SDK]PC_QIV_SDK.log", "[temp-netsdk]netsdk-1.txt",
                               "[pelrin-5.2.1.1042]engine.log"}) {
    EXPECT_TRUE(names.contains(expected)) << expected;
  }
  for (const auto& name : names) {
    // Entries are flat: nested sources are joined with '_' (a/b.log becomes a_b.log) under a
    // bracketed source prefix.
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find("three"), std::string::npos);
    EXPECT_EQ(name.find("Setup"), std::string::npos);
  }
  // The working folder is gone; the context-menu folder exists now.
  for (const auto& entry : fs::directory_iterator(archive.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("PelrinDiagnosis-", 0) == 0 && entry.is_directory(), false)
        << entry.path();
  }

  // What the archive holds is what was gathered.
  test_support::TempDir out("unpacked");
  // Unpacks into a fresh folder. -y answers yes to prompts and a nonzero status fails the test.
  const std::string extract = "7zz x -y -o'" + out.path().string() + "' '" + archive.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(extract.c_str()), 0);
  EXPECT_EQ(ReadText(out.path() / "[temp-pelrin-logs]a_b.log"), "nested");
  EXPECT_EQ(ReadText(out.path() / "diagnosis.log").rfind("CPU: ", 0), 0u);
  EXPECT_EQ(ReadText(out.path() / "system_top.log").rfind("## ProcessorTime: \n", 0), 0u);
  // The user journal goes to Application.evtx and the system journal to System.evtx, each over the
  // last 72 hours.
  EXPECT_EQ(ReadText(out.path() / "Application.evtx"),
            "journal --user --no-pager --quiet -o short-iso --since=-72h\n");
  EXPECT_EQ(ReadText(out.path() / "System.evtx"), "journal --system --no-pager --quiet -o short-iso --since=-72h\n");
}

// Without journalctl on PATH the export answers ERROR_FILE_NOT_FOUND. An unsupported channel
// answers ERROR_INVALID_PARAMETER even with PATH back. Neither writes a file.
TEST(DiagnosisArchive, NoJournalIsAMissingSource) {
  test_support::TempDir bin("bin"), out("out");
  const std::string path = std::getenv("PATH");
  setenv("PATH", bin.path().string().c_str(), 1);
  EXPECT_EQ(platform::ExportEventLog("System", 72, out.path() / "System.evtx"), platform::ERROR_FILE_NOT_FOUND);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(platform::ExportEventLog("Security", 72, out.path() / "Security.evtx"), platform::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(DiagnosisArchiveRun, RunsApartAndNoLinkIsFollowed) {
  // Something at the archive path goes, but never what a link there points at.
  test_support::TempDir outside("outside");
  WriteText(outside.path() / "keep.txt", "keep");
  const fs::path first = temp_ / "PelrinDiagnosis-1.7z";
  const fs::path second = temp_ / "PelrinDiagnosis-2.7z";
  // The first archive path is a link to a folder and the second an existing folder with content.
  // Both are replaced by archives while the two runs go on at once.
  fs::create_directory_symlink(outside.path(), first);
  WriteText(second / "old" / "file.txt", "an older folder");

  bool ok_first = false, ok_second = false;
  std::thread a([&] { ok_first = diagnosis::GenerateZip(first); });
  std::thread b([&] { ok_second = diagnosis::GenerateZip(second); });
  a.join();
  b.join();
  EXPECT_TRUE(ok_first);
  EXPECT_TRUE(ok_second);
  EXPECT_EQ(ReadText(outside.path() / "keep.txt"), "keep");
  for (const auto& archive : {first, second}) {
    // symlink_status looks at the path itself, so a link left in place would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive))) << archive;
    const auto names = ListArchive(archive);
    EXPECT_TRUE(names.contains("diagnosis.log")) << archive;
    EXPECT_TRUE(names.contains("system_top.log")) << archive;
  }
}

// Linked folders where the archive gathers logs (the temporary folders,
// the component and version folders) bring nothing from outside.
TEST_F(DiagnosisArchiveRun, LinkedFoldersBringNothingFromOutside) {
  test_support::TempDir outside("outside");
  WriteText(outside.path() / "logs" / "outside.log", "outside");
  WriteText(outside.path() / "outside.log", "outside");
  // Creates the parent folders first, then a folder link to the outside tree at `link`.
  const auto plant = [&outside](const fs::path& link) {
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside.path(), link);
  };
  plant(user_temp_ / "AndroidEmulator");
  plant(temp_ / "logs");
  const fs::path product = Host(MultiInst::Instance().GetComponentDir(1, false));
  plant(product / "5.2.1.1042");
  WriteText(product / "5.2.1.1043" / "logs" / "engine.log", "engine");
  // A linked subfolder inside a real version folder must be skipped while that folder's own logs
  // are still collected.
  plant(product / "5.2.1.1043" / "render");
  plant(Host(MultiInst::Instance().GetDataPath(false)) / "Component" / "Planted");
  const fs::path archive = temp_ / "PelrinDiagnosis-links.7z";

  ASSERT_TRUE(diagnosis::GenerateZip(archive));
  const auto names = ListArchive(archive);
  // The real 5.2.1.1043 folder is still collected beside the linked 5.2.1.1042.
  EXPECT_TRUE(names.contains("[pelrin-5.2.1.1043]engine.log"));
  for (const auto& name : names) EXPECT_EQ(name.find("outside"), std::string::npos) << name;
}

// A link on the way to a source, not at its end, brings nothing from outside
// either: the data folder's "rovix_data" linked to another folder whose
// "log" holds a secret.
TEST_F(DiagnosisArchiveRun, LinkOnTheWayToASourceBringsNothing) {
  test_support::TempDir outside("outside");
  WriteText(outside.path() / "log" / "SECRET_B.log", "secret");
  const fs::path data = Host(MultiInst::Instance().GetDataPath(false));  // C:\PelrinData
  fs::create_directories(data);
  fs::create_directory_symlink(outside.path(), data / "rovix_data");
  const fs::path archive = temp_ / "PelrinDiagnosis-way.7z";

  ASSERT_TRUE(diagnosis::GenerateZip(archive));
  const auto names = ListArchive(archive);
  EXPECT_TRUE(names.contains("diagnosis.log"));
  for (const auto& name : names) EXPECT_EQ(name.find("SECRET"), std::string::npos) << name;

  // The copiers alone refuse such a way too, wherever it lies.
  test_support::TempDir dst("dst");
  // The copiers are given paths that pass through the linked folder part way: a folder, a single
  // file and a recursive walk. All must write nothing.
  diagnosis::CopyLogs(u"[l]", data / "rovix_data" / "log", dst.path());
  diagnosis::CopyLogs(u"[f]", data / "rovix_data" / "log" / "SECRET_B.log", dst.path());
  diagnosis::CopyLogsRecursive(u"[r]", data / "rovix_data", dst.path());
  EXPECT_TRUE(fs::is_empty(dst.path()));
}

}  // namespace

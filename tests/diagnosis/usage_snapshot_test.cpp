/*
 * Tests process usage records and the text made from them. Record builds ProcessInfo values with
 * fixed numbers, and Sections passes pointers to them into WriteTopSections, so the section text
 * can be compared exactly. Other cases check the share, rate and name-filter rules. They also walk
 * real processes with CreateUsageSnapshot and LogTop, and follow one record through
 * UpdateUsageSnapshot after its process ends. Cases with real processes start sleeper children
 * under chosen names and pick them out by pid, since the machine runs other processes too. The
 * last case needs root to start a process as another user and is skipped otherwise.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "common/pure_c++/feedback/diagnosis/usage_snapshot.h"
#include "diagnosis/diagnosis_fixture.h"
#include "platform/process_counters.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using diagnosis::ProcessInfo;
using diagnosis_test::ReadText;

// The path and command line are derived from the name, so the expected section text can be written
// from the name alone; other fields keep their defaults.
ProcessInfo Record(const char* name, double share, std::uint64_t rate, std::uint64_t total, std::uint64_t memory) {
  ProcessInfo r;
  r.exe_name = platform::FromUtf8(name);
  r.exe_path = platform::FromUtf8(std::string("C:\\bin\\") + name);
  r.command_line = platform::FromUtf8(std::string(name) + " --x");
  r.processor_share = share;
  r.disk_rate = rate;
  r.disk_transfer_total = total;
  r.working_set = memory;
  return r;
}

std::string Sections(std::vector<ProcessInfo>& records) {
  // The pointers are taken only after `records` is filled, so no later push_back can move the
  // records they point at.
  std::vector<ProcessInfo*> pointers;
  for (auto& r : records) pointers.push_back(&r);
  std::ostringstream out;
  diagnosis::WriteTopSections(out, pointers);
  return out.str();
}

TEST(TopLog, SectionsAndTheirOrder) {
  std::vector<ProcessInfo> records;
  // ProcessorShare(50, 100) is 50, which the section prints with two decimals as 50.00%.
  records.push_back(Record("half.exe", diagnosis::ProcessorShare(50, 100), 10, 100, 1));
  // 1ULL << 36 is 68719476736, the exact figure expected in its DiskUsage line below.
  records.push_back(Record("busy_disk.exe", 0, 1ULL << 36, 5, 2));  // 64 GiB/s: beyond 32 bits
  // 1ULL << 33 is 8589934592, the MemoryUsed figure expected for big.exe.
  records.push_back(Record("big.exe", 0, 10, 200, 1ULL << 33));
  const std::string text = Sections(records);
  // rfind at position 0 tests that the text starts with the processor section, and half.exe is the
  // only record with a non-zero share.
  EXPECT_EQ(text.rfind("## ProcessorTime: \nExeName: half.exe\nExePath: C:\\bin\\half.exe\n"
                       "CommandLine: half.exe --x\nPercentProcessorTime: 50.00%\n\n",
                       0),
            0u)
      << text;
  // busy_disk.exe has by far the highest rate; big.exe and half.exe both have rate 10, and big.exe
  // comes next because its total of 200 beats 100.
  EXPECT_NE(text.find("## DiskUsage: \nExeName: busy_disk.exe\nExePath: C:\\bin\\busy_disk.exe\n"
                      "CommandLine: busy_disk.exe --x\nDiskUsage: 68719476736\nDiskOperations: 5\n\n"
                      "ExeName: big.exe\n"),
            std::string::npos)
      << text;  // equal rates: the larger total first
  EXPECT_NE(text.find("## MemoryUsed: \nExeName: big.exe\nExePath: C:\\bin\\big.exe\n"
                      "CommandLine: big.exe --x\nMemoryUsed: 8589934592\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("MemoryUsed: 1\n\n"), std::string::npos);
  // Memory order is big.exe, busy_disk.exe (2), then half.exe (1), so the text ends with
  // half.exe's entry and its own blank line, with nothing after it.
  EXPECT_EQ(text.compare(text.size() - 15, 15, "MemoryUsed: 1\n\n"), 0) << "no blank line after the last section";
}

TEST(TopLog, EmptyAndLongLists) {
  std::vector<ProcessInfo> none;
  // With no records every heading is still written, the sections are parted by one blank line, and
  // the last heading ends at its own newline.
  EXPECT_EQ(Sections(none), "## ProcessorTime: \n\n## DiskUsage: \n\n## MemoryUsed: \n");
  std::vector<ProcessInfo> many;
  // Record i carries i in every column, so p0 and p1 are the two smallest in all three orders.
  for (int i = 0; i < 12; ++i) many.push_back(Record(("p" + std::to_string(i) + ".exe").c_str(), i, i, i, i));
  const std::string text = Sections(many);
  size_t names = 0;
  for (size_t at = text.find("ExeName: "); at != std::string::npos; at = text.find("ExeName: ", at + 1)) ++names;
  // 30 entries over three sections is ten per section, so of twelve records the two lowest are cut
  // from each.
  EXPECT_EQ(names, 30u);
  EXPECT_EQ(text.find("ExeName: p0.exe"), std::string::npos);
  EXPECT_EQ(text.find("ExeName: p1.exe"), std::string::npos);
}

TEST(TopLog, Rules) {
  // A zero system interval gives share 0.
  EXPECT_DOUBLE_EQ(diagnosis::ProcessorShare(5, 0), 0);  // the system's time did not advance
  // 1 of 8 is 12.5 percent.
  EXPECT_DOUBLE_EQ(diagnosis::ProcessorShare(1, 8), 12.5);
  // 10 GiB over 2000 - 1000 = 1000 ms gives 10 GiB per second, a rate that needs 64 bits.
  EXPECT_EQ(diagnosis::DiskRate(10ULL << 30, 0, 2000, 1000), 10ULL << 30);
  // With equal times the interval is taken as 1 ms, so 1000 bytes give 1,000,000 per second.
  EXPECT_EQ(diagnosis::DiskRate(1000, 0, 500, 500), 1'000'000u);  // no time passed: 1 ms
  // The hidden name is matched without regard to case: every spelling gives 0.
  for (const char* hidden : {"svchost.exe", "SVCHOST.EXE", "SvcHost.exe"}) {
    EXPECT_EQ(diagnosis::TopLogFilter({1, 0, platform::FromUtf8(hidden)}), 0) << hidden;
  }
  // The whole name must match, so a longer name with the same start is kept.
  EXPECT_EQ(diagnosis::TopLogFilter({1, 0, u"svchost.exe.bak"}), 1);
  EXPECT_EQ(diagnosis::TopLogFilter({1, 0, u"Pelrin.exe"}), 1);
}

TEST(TopLog, RealProcesses) {
  test_support::TempDir dir("top");
  // The odd case of this name shows that the filter drops it in a real walk too; topmark.exe gets
  // argument 61 so its command line can be checked.
  auto hidden = diagnosis_test::StartNamedSleeper(dir.path() / "bin", "SvcHost.EXE");
  auto shown = diagnosis_test::StartNamedSleeper(dir.path() / "bin", "topmark.exe", "61");
  // The walk LogTop makes: the hidden name and the idle process never
  // recorded, our own process with its command line.
  std::vector<ProcessInfo> list;
  // Only entries for which the filter returns non-zero end up in `list`.
  ASSERT_TRUE(diagnosis::CreateUsageSnapshot(list, &diagnosis::TopLogFilter));
  bool found = false;
  for (const auto& record : list) {
    EXPECT_NE(record.process_id, 0u);
    EXPECT_FALSE(platform::EqualsNoCase(record.exe_name, u"svchost.exe"));
    if (record.process_id == static_cast<std::uint32_t>(shown.pid())) {
      found = true;
      EXPECT_EQ(record.exe_name, u"topmark.exe");
      EXPECT_TRUE(record.command_line.ends_with(u"topmark.exe 61")) << platform::ToUtf8(record.command_line);
    }
  }
  EXPECT_TRUE(found);

  // LogTop writes system_top.log in the given folder; the checks below expect plain \n line ends
  // and the three headings in order with blank lines between them.
  ASSERT_TRUE(diagnosis::LogTop(dir.path()));
  const std::string text = ReadText(dir.path() / "system_top.log");
  EXPECT_EQ(text.find("\r"), std::string::npos);
  EXPECT_EQ(text.rfind("## ProcessorTime: \n", 0), 0u);
  EXPECT_NE(text.find("\n\n## DiskUsage: \n"), std::string::npos);
  EXPECT_NE(text.find("\n\n## MemoryUsed: \n"), std::string::npos);
  EXPECT_EQ(text.find("SvcHost"), std::string::npos);
  EXPECT_EQ(text.find("[System Process]"), std::string::npos);
  // A folder that does not exist makes LogTop return false.
  EXPECT_FALSE(diagnosis::LogTop(dir.path() / "missing"));
}

TEST(UsageSnapshot, EndedProcessKeepsItsValuesAndIdleProcessIsNeverRecorded) {
  test_support::TempDir dir("top");
  auto child = diagnosis_test::StartNamedSleeper(dir.path() / "bin", "ending.exe");
  diagnosis::UsageSnapshot snapshot;
  bool saw_idle = false;
  // The filter accepts pid 0 and the child, and it is asked about pid 0, yet only the child is
  // recorded.
  ASSERT_TRUE(diagnosis::CreateUsageSnapshot(snapshot.processes, [&](const platform::ProcessEntry& e) {
    if (e.pid == 0) saw_idle = true;
    return e.pid == 0 || e.pid == static_cast<platform::ProcessId>(child.pid()) ? 1 : 0;
  }));
  EXPECT_TRUE(saw_idle);
  ASSERT_EQ(snapshot.processes.size(), 1u);
  const ProcessInfo& record = snapshot.processes[0];
  EXPECT_EQ(record.exe_name, u"ending.exe");
  EXPECT_GT(record.working_set, 0u);
  EXPECT_GT(record.thread_count, 0u);
  // The record's user name is the account of the uid running this test, which started the child.
  EXPECT_EQ(record.user_name, platform::AccountNameOfUid(platform::GetCurrentUid()));
  const auto total = record.disk_transfer_total;
  // After the child is killed, UpdateUsageSnapshot keeps its record with the last disk total and
  // the name it had.
  child.Kill();
  diagnosis::UpdateUsageSnapshot(snapshot);
  ASSERT_EQ(snapshot.processes.size(), 1u);
  EXPECT_EQ(snapshot.processes[0].disk_transfer_total, total);
  EXPECT_EQ(snapshot.processes[0].exe_name, u"ending.exe");
}

TEST(UsageSnapshot, OtherUsersCommandLinesStayEmpty) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  constexpr uid_t kNobody = 65534;
  // The child drops supplementary groups and sets the gid before the uid, since after setuid it
  // could no longer change its gid; the return values mark failures only, because execl replaces
  // the process on success.
  auto other = test_support::ChildProcess::Fork([] {
    setgroups(0, nullptr);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 1;
    execl("/bin/sleep", "sleep", "60", "1", static_cast<char*>(nullptr));
    return 2;
  });
  // Waits until the child's executable is sleep, that is until after execl, so the snapshot does
  // not see the forked test program.
  ASSERT_TRUE(test_support::WaitFor([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(other.pid()) + "/exe", ec).filename() ==
           "sleep";
  }));
  std::vector<ProcessInfo> list;
  ASSERT_TRUE(diagnosis::CreateUsageSnapshot(list, [&](const platform::ProcessEntry& e) {
    return e.pid == static_cast<platform::ProcessId>(other.pid()) ? 1 : 0;
  }));
  ASSERT_EQ(list.size(), 1u);
  // The command line of another user's process stays empty, while its user and executable names
  // are still filled.
  EXPECT_EQ(list[0].command_line, u"");
  EXPECT_EQ(list[0].user_name, platform::AccountNameOfUid(kNobody));
  EXPECT_EQ(list[0].exe_name, u"sleep");
}

}  // namespace

/*
 * Drives the SDK logger through VIRELO_LOG in a per-case temp folder. With debug off and no level
 * set, nothing even creates the log. Otherwise the first written entry opens the file with a
 * "Start..." line, entries below g_virelo_min_log_level are dropped, CR LF inside a message is
 * escaped so each entry stays on one CR LF line, and tear-down writes "End..." and stops all later
 * writing. Past kLogRotateBytes the file replaces the .bak backup and a new file begins.
 */
#include "report/utils/log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "report/virelo_config.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WaitFor;

class SdkLogTest : public testing::Test {
 protected:
  void SetUp() override { Virelo::Logger::SetFolderForTesting(dir_.path()); }
  fs::path LogPath() const { return dir_.path() / "virelo_report.log"; }
  test_support::TempDir dir_{"sdk-log"};
};

// With debug false and no level set, even an Error entry is dropped before any logger or file
// exists.
TEST_F(SdkLogTest, LogOffCreatesNoFile) {
  VireloConfig config;
  config.debug = false;
  report::StoreVireloConfig(config);
  VIRELO_LOG(Virelo::kLogError, "Test::Off") << "never written " << std::int64_t{42};
  EXPECT_FALSE(Virelo::Logger::Exists());
  EXPECT_FALSE(fs::exists(LogPath()));
}

TEST_F(SdkLogTest, StartLineLevelsGateAndEndLine) {
  // A verbose minimum turns the log on. The verbose entry is still tagged [Info], as the check of
  // lines[1] shows.
  report::g_virelo_min_log_level = Virelo::kLogVerbose;
  VIRELO_LOG(Virelo::kLogVerbose, "Test::Levels") << "zero";
  VIRELO_LOG(Virelo::kLogInfo, "Test::Levels") << "one " << std::int64_t{-7};
  report::g_virelo_min_log_level = Virelo::kLogWarn;
  VIRELO_LOG(Virelo::kLogInfo, "Test::Levels") << "below the minimum";
  VIRELO_LOG(Virelo::kLogWarn, "Test::Levels") << "two";
  // The CR LF is written as the literal text \r\n, so it cannot start a forged entry.
  VIRELO_LOG(Virelo::kLogError, "Test::Levels") << "three\r\nforged line";
  Virelo::Logger::TearDownForTesting();
  VIRELO_LOG(Virelo::kLogError, "Test::Levels") << "after the tear-down";

  const std::string text = ReadFile(LogPath());
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  // Six lines: Start, zero, one, two, three, End. The entry below the minimum and the one after
  // tear-down are absent.
  ASSERT_EQ(lines.size(), 6u) << text;
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3})";
  const std::string tid = R"( \[tid=\d+\])";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + tid + R"(\[Info\]\[[^\]]*:Virelo::Logger::Start@:\d+\] Start\.\.\.)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + tid + R"(\[Info\]\[.*:Test::Levels@:\d+\] zero)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + tid + R"(\[Info\]\[.*\] one -7)"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(stamp + tid + R"(\[Warn\]\[.*\] two)"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(stamp + tid + R"(\[Error\]\[.*\] three\\r\\nforged line)")))
      << lines[4];
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(stamp + " End\\.\\.\\."))) << lines[5];
}

TEST_F(SdkLogTest, RotatesPast8MiBReplacingTheOldBackup) {
  const fs::path backup = dir_.path() / "virelo_report.log.bak";
  // The existing backup must be replaced whole by the rotation, not appended to.
  test_support::WriteFile(backup, "old backup");
  const std::string chunk(4000, 'x');
  // One batch that takes the file past 8 MiB is written whole before the
  // rotation.
  const int lines = static_cast<int>(Virelo::kLogRotateBytes / chunk.size()) + 50;
  for (int i = 0; i < lines; ++i) VIRELO_LOG(Virelo::kLogInfo, "Test::Rotate") << chunk;
  // A backup larger than kLogRotateBytes shows that the whole batch went into the old file before
  // it was moved.
  ASSERT_TRUE(WaitFor([&] {
    std::error_code ec;
    return fs::file_size(backup, ec) > Virelo::kLogRotateBytes;
  }));
  VIRELO_LOG(Virelo::kLogInfo, "Test::Rotate") << "first line of the new file";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(LogPath()).find("first line of the new file") != std::string::npos; }));
  const std::string old = ReadFile(backup);
  EXPECT_EQ(old.find("old backup"), std::string::npos);
  EXPECT_EQ(old.find("first line of the new file"), std::string::npos);
  // The file after rotation holds only the new lines, well under 1 MiB.
  EXPECT_LT(fs::file_size(LogPath()), 1024u * 1024u);
}

}  // namespace

// The resume files: what is saved comes back, and anything torn, foreign or
// inconsistent is refused rather than trusted.
#include "teemo/resume_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

TEST(ResumeStateTest, RoundTripsAndRefusesBrokenFiles) {
  test_support::TempDir dir;
  const auto target = dir.path() / "a.7z";
  teemo::RemoteValidators v{100, true, "\"abc\"", "Wed, 21 Oct 2015 07:28:00 GMT"};
  std::vector<teemo::Segment> segs = {{0, 40, 40, 40}, {40, 100, 7, 3}};
  ASSERT_TRUE(teemo::SaveValidators(target, v));
  ASSERT_TRUE(teemo::SaveSegments(target, 100, segs));
  auto st = teemo::LoadResumeState(target);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->validators, v);
  ASSERT_EQ(st->segments.size(), 2u);
  EXPECT_EQ(st->segments[1].done, 7) << "this boot trusts what was written";
  EXPECT_EQ(st->segments[1].synced, 3);

  // After a reboot only what was synced counts.
  test_support::WriteFile(teemo::IndexFilePath(target),
                          "efdindex 2\nsize 100\nboot another-boot\n0 40 40 40\n40 100 7 3\n");
  st = teemo::LoadResumeState(target);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->segments[1].done, 3);

  struct Case {
    const char* name;
    const char* index;
  };
  const Case broken[] = {
      {"gap", "efdindex 2\nsize 100\nboot b\n0 40 40 40\n50 100 0 0\n"},
      {"short", "efdindex 2\nsize 100\nboot b\n0 40 40 40\n"},
      {"done past end", "efdindex 2\nsize 100\nboot b\n0 40 41 0\n40 100 0 0\n"},
      {"synced past written", "efdindex 2\nsize 100\nboot b\n0 40 10 20\n40 100 0 0\n"},
      {"other size", "efdindex 2\nsize 99\nboot b\n0 99 0 0\n"},
      {"torn", "efdindex 2\nsize 100\nboot b\n0 40 40 40\n40 10"},
      {"old format", "efdindex 1\nsize 100\n0 100 0\n"},
      {"foreign", "something else\n"},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    test_support::WriteFile(teemo::IndexFilePath(target), c.index);
    EXPECT_FALSE(teemo::LoadResumeState(target).has_value());
  }
  teemo::RemoveResumeState(target);
  EXPECT_FALSE(std::filesystem::exists(teemo::MetaFilePath(target)));
  EXPECT_FALSE(std::filesystem::exists(teemo::IndexFilePath(target)));
}

// A FIFO another program planted in place of either resume file is no
// state (the download starts afresh), and loading does not wait for a
// writer (in a child, so that such a wait shows as one that does not end).
TEST(ResumeStateTest, PlantedFifoIsNoStateAndIsNotWaitedOn) {
  test_support::TempDir dir;
  const auto target = dir.path() / "a.7z";
  for (const auto& planted : {teemo::MetaFilePath(target), teemo::IndexFilePath(target)}) {
    SCOPED_TRACE(planted.filename().string());
    ASSERT_TRUE(teemo::SaveValidators(target, teemo::RemoteValidators{100, true, "", ""}));
    ASSERT_TRUE(teemo::SaveSegments(target, 100, {{0, 100, 10, 10}}));
    std::filesystem::remove(planted);
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    test_support::ChildProcess child =
        test_support::ChildProcess::Fork([&] { return teemo::LoadResumeState(target).has_value() ? 1 : 0; });
    EXPECT_EQ(child.Wait(), 0);
    teemo::RemoveResumeState(target);
  }
}

}  // namespace

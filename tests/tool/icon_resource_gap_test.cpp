// The application icon when the program's group lists an image it does not
// carry, and when it has no icon group at all. This binary embeds no icon:
// each case registers the resources it needs and takes them out at its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tool/icon_resource.h"

namespace {

std::uint32_t Le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t Le32(const std::string& b, std::size_t at) { return Le16(b, at) | (Le16(b, at + 2) << 16); }

// A group of three 16x16 images with ids 1, 2 and 3; image 2 is missing.
const unsigned char kGroup[] = {
    0, 0, 1, 0, 3, 0,                                       // header
    16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 1, 0,             // id 1, 4 bytes
    32, 32, 0, 0, 1, 0, 32, 0, 5, 0, 0, 0, 2, 0,             // id 2, missing
    48, 48, 0, 0, 1, 0, 32, 0, 3, 0, 0, 0, 3, 0,             // id 3, 3 bytes
};
const unsigned char kImage1[] = {'a', 'b', 'c', 'd'};
const unsigned char kImage3[] = {'x', 'y', 'z'};

class IconResourceGap : public testing::Test {
 protected:
  void TearDown() override {
    if (added_ != nullptr) platform::RemoveResourceTableForTesting(added_);
  }

  // Adds `table` to the program's resources for this case.
  template <std::size_t kCount>
  void AddResources(const platform::EmbeddedResource (&table)[kCount]) {
    added_ = table;
    const platform::ResourceTableRegistration registration(table, kCount);
  }

 private:
  const platform::EmbeddedResource* added_ = nullptr;
};

TEST_F(IconResourceGap, ASkippedImageLeavesAValidFileCountingWhatWasWritten) {
  static const platform::EmbeddedResource table[] = {
      {"#14", "#101", kGroup, sizeof kGroup},
      {"#3", "#1", kImage1, sizeof kImage1},
      {"#3", "#3", kImage3, sizeof kImage3},
  };
  AddResources(table);
  test_support::LogCapture log;
  std::ostringstream out;
  tool::ReleaseIconResource(out);
  const std::string ico = out.str();
  ASSERT_EQ(Le16(ico, 4), 2u);  // two entries written
  // Images start after the three entries the group promised.
  const std::uint32_t first = 6 + 16 * 3;
  EXPECT_EQ(Le32(ico, 6 + 8), 4u);
  EXPECT_EQ(Le32(ico, 6 + 12), first);
  EXPECT_EQ(static_cast<unsigned char>(ico[6 + 16]), 48u);  // the second entry is image 3
  EXPECT_EQ(Le32(ico, 6 + 16 + 8), 3u);
  EXPECT_EQ(Le32(ico, 6 + 16 + 12), first + 4);
  EXPECT_EQ(ico.size(), first + 4 + 3);
  EXPECT_EQ(ico.substr(first), "abcdxyz");
  EXPECT_EQ(log.StopAndReadLinesWith("not find icon 2").size(), 1u);
}

TEST_F(IconResourceGap, NoGroupWritesNothing) {
  test_support::LogCapture log;
  std::ostringstream out;
  tool::ReleaseIconResource(out);
  EXPECT_TRUE(out.str().empty());
  EXPECT_EQ(log.StopAndReadLinesWith("warning!. not find icon res").size(), 1u);
}

}  // namespace

// The application icon written out of the resources, against the real
// multi-size .ico the program embeds, read back by icotool (icoutils).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tool/icon_resource.h"

namespace {

// Returns the whole file as bytes; a file that cannot be opened gives an empty vector, which fails
// the size check below.
std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian reads at a byte offset, the way the .ico header and entries store their numbers;
// Le32 joins two 16-bit halves.
std::uint32_t Le16(const std::vector<unsigned char>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t Le32(const std::vector<unsigned char>& b, std::size_t at) {
  return Le16(b, at) | (Le16(b, at + 2) << 16);
}

TEST(IconResource, TheTenImageGroupBecomesTheIcoFileItWasBuiltFrom) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "app.ico").string();
  {
    // The stream closes at the end of this block, so every byte is on disk before the file is read
    // back.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    tool::ReleaseIconResource(out);
  }
  const std::vector<unsigned char> ico = ReadFile(path);
  const std::vector<unsigned char> source = ReadFile(PELRIN_SOURCE_DIR "/resources/app.ico");
  ASSERT_GE(ico.size(), 6u);
  // The .ico header holds a reserved 0, type 1 for an icon, then the entry count.
  EXPECT_EQ(Le16(ico, 0), 0u);
  EXPECT_EQ(Le16(ico, 2), 1u);
  ASSERT_EQ(Le16(ico, 4), 10u);
  // Images back to back after the ten entries, in group order.
  std::uint32_t expected_offset = 166;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const std::size_t e = 6 + 16 * i;
    // Bytes 12 to 15 of an entry hold the image offset and bytes 8 to 11 its size, so each image
    // must start where the one before it ends.
    EXPECT_EQ(Le32(ico, e + 12), expected_offset) << "entry " << i;
    expected_offset += Le32(ico, e + 8);
  }
  EXPECT_EQ(ico.size(), expected_offset);
  // icotool made the source the same way, so the two files are one.
  EXPECT_EQ(ico, source);

  std::string listing;
  // icotool must read the file without error and list the ten sizes from 16 to 256 at 32 bits, in
  // index order.
  ASSERT_EQ(test_support::RunCommand("icotool -l '" + path + "'", &listing), 0);
  EXPECT_EQ(listing,
            "--icon --index=1 --width=16 --height=16 --bit-depth=32 --palette-size=0\n"
            "--icon --index=2 --width=20 --height=20 --bit-depth=32 --palette-size=0\n"
            "--icon --index=3 --width=24 --height=24 --bit-depth=32 --palette-size=0\n"
            "--icon --index=4 --width=32 --height=32 --bit-depth=32 --palette-size=0\n"
            "--icon --index=5 --width=40 --height=40 --bit-depth=32 --palette-size=0\n"
            "--icon --index=6 --width=48 --height=48 --bit-depth=32 --palette-size=0\n"
            "--icon --index=7 --width=64 --height=64 --bit-depth=32 --palette-size=0\n"
            "--icon --index=8 --width=96 --height=96 --bit-depth=32 --palette-size=0\n"
            "--icon --index=9 --width=128 --height=128 --bit-depth=32 --palette-size=0\n"
            "--icon --index=10 --width=256 --height=256 --bit-depth=32 --palette-size=0\n");
  // Every image comes back out as icotool reads it.
  ASSERT_EQ(test_support::RunCommand("icotool -x -o '" + dir.path().string() + "' '" + path + "'", nullptr), 0);
  // Extraction names each image by its index and size, so the first and last of the ten are
  // checked.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app_10_256x256x32.png"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app_1_16x16x32.png"));
}

TEST(IconResource, EachImageIsLogged) {
  test_support::LogCapture log;
  std::ostringstream out;
  tool::ReleaseIconResource(out);
  const auto lines = log.StopAndReadLinesWith("write offset ");
  ASSERT_EQ(lines.size(), 10u);
  // Each line gives the entry's offset and length, then the image's; the tenth entry sits at 6 +
  // 16 × 9 = 150.
  EXPECT_NE(lines[0].find("write offset 6 len 16 offset 166 len "), std::string::npos) << lines[0];
  EXPECT_NE(lines[9].find("write offset 150 len 16 offset "), std::string::npos) << lines[9];
}

}  // namespace

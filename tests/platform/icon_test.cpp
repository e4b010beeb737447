// Icons: which image of an icon group fits a size, and how the kit decodes
// the images an icon file holds (a 32-bit bitmap with or without alpha, a
// PNG, anything else refused).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/icon_directory.h"
#include "ui/window_icon.h"

namespace {

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

struct GroupEntry {
  int width;  // 256 is stored as 0
  int height;
  std::uint32_t bits;
  std::uint16_t id;
};

std::string Group(const std::vector<GroupEntry>& entries, std::uint32_t type = 1) {
  std::string out;
  Put16(out, 0);
  Put16(out, type);
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  for (const GroupEntry& e : entries) {
    out.push_back(static_cast<char>(e.width == 256 ? 0 : e.width));
    out.push_back(static_cast<char>(e.height == 256 ? 0 : e.height));
    out.push_back(0);  // colours
    out.push_back(0);  // reserved
    Put16(out, 1);     // planes
    Put16(out, e.bits);
    Put32(out, 1000);  // bytes in resource
    Put16(out, e.id);
  }
  return out;
}

std::uint16_t Lookup(const std::string& group, int cx, int cy) {
  return platform::LookupIconIdFromDirectoryEx(group.data(), group.size(), cx, cy);
}

TEST(IconDirectory, ChoosesTheBestFittingImage) {
  const std::string group =
      Group({{16, 16, 32, 1}, {32, 32, 8, 2}, {32, 32, 32, 3}, {48, 48, 32, 4}, {256, 256, 32, 5}});
  struct Case {
    int cx, cy;
    std::uint16_t want;
  };
  for (const Case& c : {Case{32, 32, 3},     // exact, the deepest colours
                        Case{16, 16, 1},     // exact
                        Case{20, 20, 3},     // the smallest larger one
                        Case{40, 40, 4},     // the smallest larger one
                        Case{256, 256, 5},   // 0 stands for 256
                        Case{512, 512, 5}}) {  // none large enough: the largest
    EXPECT_EQ(Lookup(group, c.cx, c.cy), c.want) << c.cx;
  }
  EXPECT_EQ(Lookup(Group({}), 32, 32), 0);
  EXPECT_EQ(Lookup(Group({{32, 32, 32, 3}}, 2), 32, 32), 0);  // a cursor directory
  const std::string cut = group.substr(0, 6 + 14 + 5);        // one whole entry
  EXPECT_EQ(Lookup(cut, 32, 32), 1);
  EXPECT_EQ(platform::LookupIconIdFromDirectoryEx(nullptr, 0, 32, 32), 0);
}

// A 2x2 32-bit bitmap, rows bottom first, then the 1-bit AND mask.
std::string Dib(const std::vector<std::uint32_t>& bgra_top_first, std::uint8_t mask_top, std::uint8_t mask_bottom,
                std::uint32_t bits = 32) {
  std::string out;
  Put32(out, 40);
  Put32(out, 2);
  Put32(out, 4);  // height doubled
  Put16(out, 1);
  Put16(out, bits);
  for (int i = 0; i < 6; ++i) Put32(out, 0);
  for (int row : {1, 0}) {
    for (int x = 0; x < 2; ++x) Put32(out, bgra_top_first[row * 2 + x]);
  }
  for (std::uint8_t mask : {mask_bottom, mask_top}) {
    out.push_back(static_cast<char>(mask));
    out.append(3, '\0');  // rows of whole 32-bit words
  }
  return out;
}

TEST(IconImage, DecodesBitmapsWithAlphaOrMask) {
  // With alpha: taken as it is, rows turned top first.
  const auto with_alpha = ui::DecodeIconImage(Dib({0xFF102030, 0x80405060, 0x00000000, 0xFFFFFFFF}, 0, 0));
  ASSERT_TRUE(with_alpha);
  EXPECT_EQ(with_alpha->width, 2);
  EXPECT_EQ(with_alpha->height, 2);
  EXPECT_EQ(with_alpha->argb[0], 0xFF102030u);
  EXPECT_EQ(with_alpha->argb[2], 0x00000000u);
  EXPECT_EQ(with_alpha->argb[3], 0xFFFFFFFFu);
  EXPECT_EQ(with_alpha->argb[1] >> 24, 0x80u);

  // Without any alpha: the AND mask makes pixels transparent (bit set).
  const auto masked = ui::DecodeIconImage(Dib({0x00102030, 0x00405060, 0x00708090, 0x00A0B0C0}, 0x40, 0x80));
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->argb[0], 0xFF102030u);
  EXPECT_EQ(masked->argb[1] >> 24, 0u);  // top right masked
  EXPECT_EQ(masked->argb[2] >> 24, 0u);  // bottom left masked
  EXPECT_EQ(masked->argb[3], 0xFFA0B0C0u);

  EXPECT_FALSE(ui::DecodeIconImage(Dib({0, 0, 0, 0}, 0, 0, 24)));  // only 32-bit bitmaps
  EXPECT_FALSE(ui::DecodeIconImage(std::string("\x89PNG\r\n\x1a\n broken", 16)));
  EXPECT_FALSE(ui::DecodeIconImage("GIF89a"));
  EXPECT_FALSE(ui::DecodeIconImage(""));
}

}  // namespace

#pragma once
// Golden pictures: a PNG a test drew compared with the one kept in the
// checkout. With PELRIN_UPDATE_GOLDENS=1 the test's PNG replaces the golden
// instead (look at it before committing). Header-only, for tests that link
// cairo (the UI kit does).
//
// A pixel differs when one of its channels differs by more than
// kGoldenChannelTolerance (room for anti-aliasing, nothing more). The
// pictures match while at most kGoldenMaxDifferingPixels pixels differ in
// all, and at most kGoldenMaxDifferingPerBlock in any 16 by 16 block (the
// blocks tile the picture from its top left corner). The smallest control,
// a 16 by 16 check box, changes more pixels than either limit lets through
// when it is missing or moved.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

inline constexpr int kGoldenChannelTolerance = 16;
inline constexpr int kGoldenMaxDifferingPixels = 32;
inline constexpr int kGoldenBlockPx = 16;
inline constexpr int kGoldenMaxDifferingPerBlock = 8;

struct GoldenDifference {
  bool same_size = false;
  int differing_pixels = 0;
  int most_in_a_block = 0;
  int block_x = 0;  // top left pixel of the block with the most
  int block_y = 0;
  [[nodiscard]] bool Matches() const {
    return same_size && differing_pixels <= kGoldenMaxDifferingPixels &&
           most_in_a_block <= kGoldenMaxDifferingPerBlock;
  }
};

// Compares two ARGB32 image surfaces by the rule above.
inline GoldenDifference CompareToGolden(cairo_surface_t* want, cairo_surface_t* got) {
  GoldenDifference d;
  cairo_surface_flush(want);
  cairo_surface_flush(got);
  const int w = cairo_image_surface_get_width(want);
  const int h = cairo_image_surface_get_height(want);
  d.same_size = cairo_image_surface_get_width(got) == w && cairo_image_surface_get_height(got) == h;
  if (!d.same_size) return d;
  const unsigned char* a = cairo_image_surface_get_data(want);
  const unsigned char* b = cairo_image_surface_get_data(got);
  const int sa = cairo_image_surface_get_stride(want);
  const int sb = cairo_image_surface_get_stride(got);
  const int blocks_across = (w + kGoldenBlockPx - 1) / kGoldenBlockPx;
  std::vector<int> per_block(static_cast<std::size_t>(blocks_across) * ((h + kGoldenBlockPx - 1) / kGoldenBlockPx));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        if (std::abs(int(a[y * sa + x * 4 + c]) - int(b[y * sb + x * 4 + c])) > kGoldenChannelTolerance) {
          ++d.differing_pixels;
          const std::size_t block = static_cast<std::size_t>(y / kGoldenBlockPx) * blocks_across + x / kGoldenBlockPx;
          if (++per_block[block] > d.most_in_a_block) {
            d.most_in_a_block = per_block[block];
            d.block_x = x / kGoldenBlockPx * kGoldenBlockPx;
            d.block_y = y / kGoldenBlockPx * kGoldenBlockPx;
          }
          break;
        }
      }
    }
  }
  return d;
}

// `golden_folder` is relative to the checkout (e.g. "tests/ui/golden").
inline void ExpectMatchesGoldenPng(const std::filesystem::path& png, const std::string& golden_folder,
                                   const std::string& name) {
  const std::filesystem::path golden = std::filesystem::path(PELRIN_SOURCE_DIR) / golden_folder / name;
  const char* update = std::getenv("PELRIN_UPDATE_GOLDENS");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(golden.parent_path());
    std::filesystem::copy_file(png, golden, std::filesystem::copy_options::overwrite_existing);
    return;
  }
  cairo_surface_t* want = cairo_image_surface_create_from_png(golden.c_str());
  cairo_surface_t* got = cairo_image_surface_create_from_png(png.c_str());
  const bool loaded = cairo_surface_status(want) == CAIRO_STATUS_SUCCESS && cairo_surface_status(got) == CAIRO_STATUS_SUCCESS;
  EXPECT_EQ(cairo_surface_status(want), CAIRO_STATUS_SUCCESS) << golden << " missing; run with PELRIN_UPDATE_GOLDENS=1";
  EXPECT_EQ(cairo_surface_status(got), CAIRO_STATUS_SUCCESS) << png;
  if (loaded) {
    const GoldenDifference d = CompareToGolden(want, got);
    EXPECT_TRUE(d.same_size) << name << ": " << cairo_image_surface_get_width(got) << "x"
                             << cairo_image_surface_get_height(got) << ", golden "
                             << cairo_image_surface_get_width(want) << "x" << cairo_image_surface_get_height(want);
    EXPECT_TRUE(!d.same_size || d.Matches())
        << name << ": " << d.differing_pixels << " pixels differ (at most " << kGoldenMaxDifferingPixels << "), "
        << d.most_in_a_block << " in the block at " << d.block_x << "," << d.block_y << " (at most "
        << kGoldenMaxDifferingPerBlock << ")";
  }
  cairo_surface_destroy(want);
  cairo_surface_destroy(got);
}

}  // namespace test_support

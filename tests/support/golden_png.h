#pragma once
// Golden pictures: a PNG a test drew compared with the one kept in the
// checkout. With PELRIN_UPDATE_GOLDENS=1 the test's PNG replaces the golden
// instead (look at it before committing). Header-only, for tests that link
// cairo (the UI kit does).
//
// Pixels count as different when a channel differs by more than
// kGoldenChannelTolerance; at most one pixel in kGoldenPixelShare may.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

inline constexpr int kGoldenChannelTolerance = 24;
inline constexpr int kGoldenPixelShare = 200;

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
    const int w = cairo_image_surface_get_width(want);
    const int h = cairo_image_surface_get_height(want);
    const bool same_size = cairo_image_surface_get_width(got) == w && cairo_image_surface_get_height(got) == h;
    EXPECT_TRUE(same_size) << name << ": " << cairo_image_surface_get_width(got) << "x"
                           << cairo_image_surface_get_height(got) << ", golden " << w << "x" << h;
    if (same_size) {
      const unsigned char* a = cairo_image_surface_get_data(want);
      const unsigned char* b = cairo_image_surface_get_data(got);
      const int sa = cairo_image_surface_get_stride(want);
      const int sb = cairo_image_surface_get_stride(got);
      int differing = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          for (int c = 0; c < 4; ++c) {
            if (std::abs(int(a[y * sa + x * 4 + c]) - int(b[y * sb + x * 4 + c])) > kGoldenChannelTolerance) {
              ++differing;
              break;
            }
          }
        }
      }
      EXPECT_LE(differing, w * h / kGoldenPixelShare) << name << ": " << differing << " of " << w * h
                                                      << " pixels differ";
    }
  }
  cairo_surface_destroy(want);
  cairo_surface_destroy(got);
}

}  // namespace test_support

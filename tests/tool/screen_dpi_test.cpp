#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/display.h"
#include "tool/screen_dpi.h"

TEST(ScreenDpi, XftDpiOfTheResourceDatabase) {
  struct Case {
    const char* resources;
    std::optional<int> dpi;
  } cases[] = {
      {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 144},
      {"Xft.dpi: 120.4", 120},
      {"Xft.dpi:\t96\r\n", 96},
      {"Xcursor.size:\t24\n", std::nullopt},
      {"Xft.dpi:\t\n", std::nullopt},
      {"Xft.dpi:\tlarge\n", std::nullopt},
      {"Xft.dpi:\t-5\n", std::nullopt},
      {"Xft.dpix:\t144\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::XftDpiFromResources(c.resources), c.dpi) << c.resources;
}

TEST(ScreenDpi, WithoutADisplayWindowsScaleAt96) {
  unsetenv("DISPLAY");
  EXPECT_EQ(platform::GetDC(nullptr), nullptr);
  EXPECT_EQ(platform::GetDeviceCaps(nullptr, platform::LOGPIXELSX), 0);
  tool::ScreenDpi& dpi = tool::GetScreenDpi();
  EXPECT_EQ(dpi.x, 96);
  EXPECT_EQ(dpi.y, 96);
  EXPECT_EQ(&tool::GetScreenDpi(), &dpi) << "one record per process";
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "support/child_process.h"
#include "support/private_display.h"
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

TEST(ScreenDpi, RefreshRateOfModeTimings) {
  struct Case {
    unsigned long dot_clock_hz;
    unsigned h_total;
    unsigned v_total;
    bool double_scan;
    bool interlace;
    int hertz;
  } cases[] = {
      {148'500'000, 2200, 1125, false, false, 60},  // 1080p60
      {25'175'000, 800, 525, false, false, 60},     // 59.94 rounds up
      {533'250'000, 2080, 1111, false, false, 231}, // high-rate panel
      {74'250'000, 2200, 1125, false, true, 60},    // 1080i: two fields a frame
      {12'587'500, 400, 262, true, false, 60},      // double-scanned low mode
      {0, 0, 0, false, false, 0},                   // a virtual display's mode
      {148'500'000, 0, 1125, false, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ModeRefreshHz(c.dot_clock_hz, c.h_total, c.v_total, c.double_scan, c.interlace), c.hertz)
        << c.dot_clock_hz << " " << c.h_total << "x" << c.v_total;
  }
}

TEST(ScreenDpi, WithoutADisplayWindowsScaleAt96) {
  // The facts are kept once per process.
  if (!test_support::RunsAlone()) return;
  unsetenv("DISPLAY");
  EXPECT_EQ(platform::GetDC(nullptr), nullptr);
  EXPECT_EQ(platform::GetDeviceCaps(nullptr, platform::LOGPIXELSX), 0);
  tool::ScreenDpi& dpi = tool::GetScreenDpi();
  EXPECT_EQ(dpi.x, 96);
  EXPECT_EQ(dpi.y, 96);
  EXPECT_EQ(&tool::GetScreenDpi(), &dpi) << "one record per process";
}

using test_support::PrivateDisplay;

TEST(ScreenDpi, TheDisplaysXftDpiReadOnce) {
  // The facts are kept once per process.
  if (!test_support::RunsAlone()) return;
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", display.name().c_str(), 1);
  ASSERT_EQ(display.SetResources("Xft.dpi:\\t144\\n"), 0);
  const tool::ScreenDpi& dpi = tool::GetScreenDpi();
  EXPECT_EQ(dpi.x, 144);
  EXPECT_EQ(dpi.y, 144);
  // Not refreshed when the display changes, neither the record nor the
  // screen's context.
  ASSERT_EQ(display.SetResources("Xft.dpi:\\t120\\n"), 0);
  EXPECT_EQ(tool::GetScreenDpi().x, 144);
  platform::HDC screen = platform::GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(platform::GetDeviceCaps(screen, platform::LOGPIXELSY), 144);
  EXPECT_EQ(platform::ReleaseDC(nullptr, screen), 1);
}

// The screen's facts as every reader sees them: each display is read once,
// whichever threads ask at once, and the kept facts serve every later call
// without a word to the server (here: after the server is gone). A display
// named later is read on its own.
TEST(ScreenDpi, EachDisplaysFactsAreReadOnceAndKept) {
  // The facts are kept once per process.
  if (!test_support::RunsAlone()) return;
  constexpr int kReaders = 8;
  PrivateDisplay first("-screen 0 1024x768x24");
  PrivateDisplay second("-screen 0 800x600x24");
  ASSERT_FALSE(first.name().empty()) << "Xvfb did not start";
  ASSERT_FALSE(second.name().empty()) << "Xvfb did not start";
  ASSERT_EQ(second.SetResources("Xft.dpi:\\t192\\n"), 0);

  setenv("DISPLAY", first.name().c_str(), 1);
  const std::uint64_t reads_before = platform::ScreenReadCountForTesting();
  std::vector<std::string> seen(kReaders);
  {
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&seen, i] {
        platform::HDC screen = platform::GetDC(nullptr);
        seen[i] = std::to_string(platform::GetSystemMetrics(platform::SM_CXSCREEN)) + "x" +
                  std::to_string(platform::GetSystemMetrics(platform::SM_CYSCREEN)) + " " +
                  std::to_string(platform::GetDeviceCaps(screen, platform::LOGPIXELSX)) + " " +
                  std::to_string(platform::GetSystemMetrics(platform::SM_CXICON));
        platform::ReleaseDC(nullptr, screen);
      });
    }
    for (std::thread& reader : readers) reader.join();
  }
  EXPECT_EQ(seen, std::vector<std::string>(kReaders, "1024x768 96 32"));
  EXPECT_EQ(platform::ScreenReadCountForTesting() - reads_before, 1u) << "the first display read once";

  first.Kill();
  EXPECT_EQ(platform::GetSystemMetrics(platform::SM_CXSCREEN), 1024);
  EXPECT_EQ(platform::GetSystemMetrics(platform::SM_CYSCREEN), 768);
  platform::HDC screen = platform::GetDC(nullptr);
  ASSERT_NE(screen, nullptr) << "the kept facts went with the server";
  EXPECT_EQ(platform::GetDeviceCaps(screen, platform::HORZRES), 1024);
  platform::ReleaseDC(nullptr, screen);

  setenv("DISPLAY", second.name().c_str(), 1);
  EXPECT_EQ(platform::GetSystemMetrics(platform::SM_CXSCREEN), 800);
  EXPECT_EQ(platform::GetSystemMetrics(platform::SM_CXICON), 64);
  EXPECT_EQ(platform::ScreenReadCountForTesting() - reads_before, 2u) << "the second display read once, on its own";
  unsetenv("DISPLAY");
  EXPECT_EQ(platform::GetSystemMetrics(platform::SM_CXSCREEN), 0);
}

// A display whose server takes the connection and never answers it (a hung
// session): the first read of the facts gives up within the display's
// answer limit and finds no screen, and that display is not asked again.
// The reads run in a child: a read without a limit would never end.
TEST(ScreenDpi, ADisplayThatNeverAnswersHasNoScreen) {
  test_support::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty()) << "no free display number";
  setenv("DISPLAY", silent.name().c_str(), 1);
  test_support::ChildProcess reader = test_support::ChildProcess::Fork([] {
    if (platform::GetDC(nullptr) != nullptr) return 1;
    if (platform::GetSystemMetrics(platform::SM_CXSCREEN) != 0) return 2;
    if (platform::HoldDisplayConnection() != platform::DisplayConnection::kNotAnswering) return 3;
    return 0;
  });
  unsetenv("DISPLAY");
  ASSERT_TRUE(test_support::WaitFor([&] { return silent.HasCaller(); })) << "the reader never connected";
  // Each read after the first gives its answer at once.
  const int status =
      reader.Wait(std::chrono::milliseconds(platform::kDisplayAnswerLimitMs) + test_support::kDefaultWaitMs);
  EXPECT_EQ(status, 0);
}

#include <gtest/gtest.h>

#include <cstdio>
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

// The facts of real X servers as every reader gets them: the primary
// output's size, physical size and refresh rate through XRandR, the screen's
// own without XRandR, the screen that the display name picks, and Xft.dpi
// of the server's resource database. Each display is read in a child of its
// own: the facts are kept per display name for the process's life, and a
// number a server gave back may name another server later.
TEST(ScreenDpi, TheFactsOfRealDisplays) {
  struct Case {
    const char* name;
    const char* options;
    const char* screen;     // appended to the display's name
    const char* resources;  // merged with xrdb, when any
    const char* xrandr;     // a command run on the display first, when any
    const char* facts;      // as the child prints them
  } cases[] = {
      {"XRandR", "-screen 0 1280x800x24", "", nullptr, nullptr, "1280x800 325x203 mm 0 Hz 96x96 dpi icon 32"},
      {"XRandR, server DPI", "-screen 0 1920x1080x24 -dpi 144", "", nullptr, nullptr,
       "1920x1080 339x191 mm 0 Hz 96x96 dpi icon 32"},
      {"XRandR, Xft.dpi", "-screen 0 1024x768x24", "", "Xft.antialias:\\t1\\nXft.dpi:\\t120\\n", nullptr,
       "1024x768 260x195 mm 0 Hz 120x120 dpi icon 40"},
      // A mode with timings, as a monitor's: its refresh rate.
      {"XRandR mode with timings", "-screen 0 1024x768x24", "", nullptr,
       "sh -c 'xrandr --newmode 800x600_75 49.50 800 840 920 1056 600 601 604 625 +hsync +vsync && "
       "xrandr --addmode screen 800x600_75 && xrandr --output screen --mode 800x600_75 && echo set'",
       "800x600 203x152 mm 75 Hz 96x96 dpi icon 32"},
      {"no XRandR", "-screen 0 1024x768x24 -dpi 120 -extension RANDR", "", nullptr, nullptr,
       "1024x768 217x163 mm 0 Hz 96x96 dpi icon 32"},
      // The screen the name picks; the resource database is the first
      // screen's.
      {"second screen", "-screen 0 1024x768x24 -screen 1 800x600x24", ".1", "Xft.dpi:\\t192\\n", nullptr,
       "800x600 203x152 mm 0 Hz 192x192 dpi icon 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDisplay display(c.options);
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    if (c.resources != nullptr) {
      ASSERT_EQ(display.SetResources(c.resources), 0);
    }
    if (c.xrandr != nullptr) {
      ASSERT_EQ(display.Query(c.xrandr), "set\n");
    }
    const std::string name = display.name() + c.screen;
    test_support::ChildProcess reader = test_support::ChildProcess::Fork(
        [&name] {
          setenv("DISPLAY", name.c_str(), 1);
          platform::HDC screen = platform::GetDC(nullptr);
          if (screen == nullptr) return 1;
          std::printf("%dx%d %dx%d mm %d Hz %dx%d dpi icon %d\n", platform::GetDeviceCaps(screen, platform::HORZRES),
                      platform::GetDeviceCaps(screen, platform::VERTRES),
                      platform::GetDeviceCaps(screen, platform::HORZSIZE),
                      platform::GetDeviceCaps(screen, platform::VERTSIZE),
                      platform::GetDeviceCaps(screen, platform::VREFRESH),
                      platform::GetDeviceCaps(screen, platform::LOGPIXELSX),
                      platform::GetDeviceCaps(screen, platform::LOGPIXELSY),
                      platform::GetSystemMetrics(platform::SM_CXICON));
          std::fflush(stdout);
          const bool same_width =
              platform::GetSystemMetrics(platform::SM_CXSCREEN) == platform::GetDeviceCaps(screen, platform::HORZRES);
          platform::ReleaseDC(nullptr, screen);
          return same_width ? 0 : 2;
        },
        test_support::ChildProcess::Output::kCapture);
    EXPECT_EQ(reader.ReadLine().value_or("no facts"), c.facts);
    EXPECT_EQ(reader.Wait(), 0);
  }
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

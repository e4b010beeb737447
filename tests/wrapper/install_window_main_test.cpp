// The installer window as it is made and placed, and its layout set-up: the
// start page drawn with the program's skin and fonts (goldens), the size and
// place the window takes, its icon, the message to a parent installer, the
// carousel downloads from the test backend, the disk facts of a directory
// and the size texts.
#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/multi_inst.h"
#include "global_config/global_config.h"
#include "platform/paths.h"
#include "platform/volumes.h"
#include "platform/window.h"
#include "support/backend_fixture.h"
#include "support/golden_png.h"
#include "support/private_display.h"
#include "support/recording_page_reports.h"
#include "support/scoped_drive.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_backend/test_backend.h"
#include "tool/app_info.h"
#include "tool/screen_dpi.h"
#include "tool/self_update.h"
#include "ui/display.h"
#include "ui/container.h"
#include "ui/edit.h"
#include "ui/horizontal_layout.h"
#include "ui/label.h"
#include "ui/option.h"
#include "card_fixture.h"
#include "window_fixture.h"
#include "wrapper/install_window/install_window.h"
#include "wrapper/page_reports.h"

// Xlib's macros clash with other headers' names; it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

constexpr char kGoldenFolder[] = "tests/wrapper/golden";
constexpr char16_t kInstallDir[] = u"C:\\Program Files\\Velmora\\Pelrin";
constexpr std::uint64_t kGiB = 1ull << 30;

// The window with what the tests look at in reach.
class TestInstallWindow : public wrapper::InstallWindow {
 public:
  using InstallWindow::ai_launcher_option;
  using InstallWindow::app_label;
  using InstallWindow::app_logo_card;
  using InstallWindow::auto_start_option;
  using InstallWindow::desktop_link_option;
  using InstallWindow::disk_label;
  using InstallWindow::install_dir_text;
  using InstallWindow::install_mode_one;
  using InstallWindow::installing_brand_hint;
  using InstallWindow::left_space_label;
  using InstallWindow::need_space_label;
  using InstallWindow::progress_factor;
  using InstallWindow::read_agree_label;
  using InstallWindow::space_enough;
  using InstallWindow::space_info_layout;
  using InstallWindow::start_menu_option;
  using InstallWindow::window_ready;

  std::string skin_file = "kivora_install_ui.xml";
  bool Ready() {
    std::lock_guard lock(ready_mutex);
    return window_ready;
  }

 protected:
  std::string GetSkinFile() override { return skin_file; }
};

// A PNG of `size` pixels in one colour.
std::string PngBytes(int size, double red) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, red, 0.4, 0.2);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string bytes;
  cairo_surface_write_to_png_stream(
      s,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(s);
  return bytes;
}

std::filesystem::path Host(const WString& windows_path) { return platform::ToHostPath(windows_path).value(); }

class InstallWindowMainTest : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    tool::GetScreenDpi() = tool::ScreenDpi{};
    ASSERT_NO_FATAL_FAILURE(wrapper_test::LoadSkinAndFonts());
    // Nothing answers here: a backend request fails at once.
    backend_url_.emplace("PELRIN_BACKEND_URL", "https://127.0.0.1:9");
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    GlobalConfig& config = *g_global_config;
    config.window_left.reset();
    config.window_top.reset();
    config.install_path_given = false;
    config.disable_self_update = false;
    config.parent_installer_window = 0;
    config.use_outer_resource = false;
    config.carousel.clear();
    config.install_layout.Set(base::InstallLayoutBeside(kInstallDir));
    config.required_disk_space = 20 * kGiB;
    DiskInfo c;
    c.root = u"C:/";
    c.total = 500 * kGiB;
    c.free = 120 * kGiB;
    c.system = true;
    c.ssd = true;
    c.enough = true;
    config.disk_list.Set({c});
  }
  void TearDown() override {
    tool::GetScreenDpi() = tool::ScreenDpi{};
    platform::SetDiskSpaceOverrideForTesting({});
    unsetenv("PELRIN_PLATFORM_PROFILE");
  }

  // Runs Exec until the window is up and shown, then ends it as the program
  // does (Exit from another thread). The window keeps its last picture.
  static void ExecUntilShown(TestInstallWindow& window) {
    std::thread closer([&window] {
      EXPECT_TRUE(test_support::WaitFor([&window] { return window.IsWindowVisible(); }));
      window.Exit();
    });
    window.Exec();
    closer.join();
  }

  void ExpectGolden(TestInstallWindow& window, const std::string& name) {
    const std::filesystem::path png = dir_.path() / name;
    ASSERT_TRUE(window.SaveToPng(png.string()));
    test_support::ExpectMatchesGoldenPng(png, kGoldenFolder, name);
  }

  test_support::TempDir dir_{"install-window"};
  wrapper_test::SavedConfig saved_config_;
  std::optional<test_support::ScopedSetting> backend_url_;
};

// The start page as it first shows: the agreement row, no custom-install
// card, the brand line and the options from the install source.
TEST_F(InstallWindowMainTest, StartPageGoldens) {
  struct Case {
    int dpi;
    bool path_given;
    const char* golden;
    ui::Size size;
  };
  for (const Case& c : {Case{96, false, "start_page_96.png", {664, 506}},
                        Case{144, false, "start_page_144.png", {996, 759}},
                        Case{96, true, "start_page_given_path_96.png", {664, 486}},
                        Case{144, true, "start_page_given_path_144.png", {996, 729}}}) {
    SCOPED_TRACE(c.golden);
    tool::GetScreenDpi() = tool::ScreenDpi{c.dpi, c.dpi};
    g_global_config->install_path_given = c.path_given;
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    auto window = std::make_shared<TestInstallWindow>();
    ExecUntilShown(*window);
    const ui::Rect rect = window->GetWindowRect();
    EXPECT_EQ(rect.width(), c.size.cx);
    EXPECT_EQ(rect.height(), c.size.cy);
    EXPECT_TRUE(window->Ready());
    EXPECT_EQ(window->installing_brand_hint->GetText(), "Pelrin｜Powered by Orvane Bridge Technology");
    ExpectGolden(*window, c.golden);
  }
}

// On an ARM64 machine the brand names the Quarin series and the agreement
// and option labels are 10 layout pixels wider.
TEST_F(InstallWindowMainTest, Arm64BrandHintWidensTheLabels) {
  const std::filesystem::path profile = dir_.path() / "profile.json";
  test_support::WriteFile(profile, R"({"processor_architecture": 12})");
  setenv("PELRIN_PLATFORM_PROFILE", profile.c_str(), 1);
  auto window = std::make_shared<TestInstallWindow>();
  ExecUntilShown(*window);
  EXPECT_EQ(window->installing_brand_hint->GetText(), "Pelrin｜Powered by Quarin X Series");
  EXPECT_EQ(window->read_agree_label->GetFixedWidth(), 82 + 10);
  ExpectGolden(*window, "start_page_arm64_96.png");
}

// With outer resources the app's own logo from its resource folder is the
// logo, even over a downloaded one; a file that is no PNG is not used, and
// an app id that is no folder name never becomes part of the path.
TEST_F(InstallWindowMainTest, AppLogoFromOuterResources) {
  const std::string app_id = "com.example.game";
  g_global_config->use_outer_resource = true;
  g_global_config->source.app_id = app_id;
  const WString logo = tool::GetInstallerResPath(app_id, "img/app_logo.png");
  std::filesystem::create_directories(Host(logo).parent_path());
  test_support::WriteFile(Host(logo), PngBytes(104, 0.9));
  {
    auto window = std::make_shared<TestInstallWindow>();
    ExecUntilShown(*window);
    EXPECT_EQ(window->app_label->GetBkImage(), platform::ToUtf8(logo));
    // The packaged layout keeps the app's logo card hidden on the start
    // page; shown here, it must draw the app's own picture.
    for (const char* product_logo : {"pelrin_logo_label", "pelrin_title_label"}) {
      window->GetPaintManager().FindControl(product_logo)->SetVisible(false);
    }
    window->app_logo_card->SetFloatPos(ui::Rect{0, 60, 640, 300});
    window->app_logo_card->SetVisible(true);
    ExpectGolden(*window, "app_logo_card_outer_96.png");
  }
  test_support::WriteFile(Host(logo), "not a picture");
  {
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    auto window = std::make_shared<TestInstallWindow>();
    ExecUntilShown(*window);
    EXPECT_EQ(window->app_label->GetBkImage(), "img/sdk_qiv.png");
  }
  // "..\" would leave the resources folder: the id is not used as a folder.
  const std::string escaping = "..";
  const WString outside = tool::GetInstallerResPath("", "img/app_logo.png");
  std::filesystem::create_directories(Host(outside).parent_path());
  test_support::WriteFile(Host(outside), PngBytes(104, 0.1));
  g_global_config->source.app_id = escaping;
  {
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    auto window = std::make_shared<TestInstallWindow>();
    ExecUntilShown(*window);
    EXPECT_EQ(window->app_label->GetBkImage(), "img/sdk_qiv.png");
  }
  g_global_config->source.app_id = std::string();
}

// Options start as the install source says; the AI option is hidden until
// the device check offers it; the disk line and the badge follow the drive.
TEST_F(InstallWindowMainTest, InitialStatesFromTheConfiguration) {
  InstallSource& source = g_global_config->source;
  source.create_start_menu_link = 0;
  source.create_desktop_link = 1;
  source.auto_start_market = 0;
  source.enable_ai_starter = 1;
  auto window = std::make_shared<TestInstallWindow>();
  ExecUntilShown(*window);
  EXPECT_FALSE(window->start_menu_option->IsSelected());
  EXPECT_TRUE(window->desktop_link_option->IsSelected());
  EXPECT_FALSE(window->auto_start_option->IsSelected());
  EXPECT_TRUE(window->ai_launcher_option->IsSelected());
  EXPECT_FALSE(window->ai_launcher_option->IsVisible());
  EXPECT_EQ(window->install_dir_text, kInstallDir);
  EXPECT_EQ(window->need_space_label->GetText(), "所需剩余空间20.00 GB");
  EXPECT_EQ(window->left_space_label->GetText(), "可用空间120.00 GB");
  EXPECT_EQ(window->left_space_label->GetTextColor(), 0xFF888888u);
  EXPECT_TRUE(window->space_enough);
  EXPECT_TRUE(window->GetPaintManager().HasTimers());  // the line's refresh
  EXPECT_EQ(window->disk_label->GetText(), "SSD");
  EXPECT_EQ(window->disk_label->GetTextPadding(), (ui::Rect{8, 0, 0, 3}));
  source.create_start_menu_link = 1;
  source.auto_start_market = 1;
  source.enable_ai_starter = 0;
}

// The AI option's click arrives before the box flips: the stored choice and
// the report take the state it is about to get.
TEST_F(InstallWindowMainTest, AiLauncherOptionClick) {
  auto recorder = test_support::RecordingPageReports::Install();
  g_global_config->SetEnableAiStarter(1);
  auto window = std::make_shared<TestInstallWindow>();
  ExecUntilShown(*window);
  ASSERT_TRUE(window->ai_launcher_option->IsSelected());
  window->OnClickAiLauncherOption();
  EXPECT_EQ(g_global_config->EnableAiStarter(), 0u);
  window->ai_launcher_option->SetSelected(false, false);  // the kit's flip
  window->OnClickAiLauncherOption();
  EXPECT_EQ(g_global_config->EnableAiStarter(), 1u);
  wrapper::SetPageReports(nullptr);
  std::vector<std::string> setups;
  for (const auto& click : recorder->events("click")) {
    if (click.element != "ai_launcher_option") continue;
    EXPECT_EQ(click.card, "custom_install_card");
    setups.push_back(click.params.at("setup"));
  }
  EXPECT_EQ(setups, (std::vector<std::string>{"disable", "enable"}));
  g_global_config->SetEnableAiStarter(0);
}

TEST_F(InstallWindowMainTest, TooLittleSpaceShowsTheShortLineOnAnHdd) {
  DiskInfo c = g_global_config->disk_list.Get().front();
  c.free = 3 * kGiB;
  c.ssd = false;
  g_global_config->disk_list.Set({c});
  auto window = std::make_shared<TestInstallWindow>();
  ExecUntilShown(*window);
  EXPECT_EQ(window->left_space_label->GetText(), "剩余3.00 GB");
  EXPECT_EQ(window->left_space_label->GetTextColor(), 0xFFFF5F5Du);
  EXPECT_FALSE(window->space_enough);
  EXPECT_EQ(window->disk_label->GetText(), "HDD");
  EXPECT_EQ(window->disk_label->GetTextPadding(), (ui::Rect{4, 0, 0, 3}));
}

TEST_F(InstallWindowMainTest, NoRequiredSpaceHidesTheSpaceLine) {
  g_global_config->required_disk_space = 0;
  auto window = std::make_shared<TestInstallWindow>();
  ExecUntilShown(*window);
  EXPECT_FALSE(window->space_info_layout->IsVisible());
  EXPECT_FALSE(window->GetPaintManager().HasTimers());  // the refresh never armed
  EXPECT_EQ(window->left_space_label->GetText(), "可用空间");  // as the layout has it
}

// A layout without the controls the window's code needs refuses the window
// loudly instead of coming up half working; the program ends with code 1.
TEST_F(InstallWindowMainTest, MissingRequiredControlsRefuseTheWindow) {
  auto window = std::make_shared<TestInstallWindow>();
  window->skin_file = "kivora_install_sdk_ui.xml";
  g_global_config->exit_code = 0;
  window->Exec();
  EXPECT_FALSE(window->IsAlive());
  EXPECT_NE(window->GetCreateError().find("installing_brand_hint"), std::string::npos) << window->GetCreateError();
  EXPECT_NE(window->GetCreateError().find("install_path_edit"), std::string::npos);
  EXPECT_EQ(g_global_config->exit_code.load(), 1);
  EXPECT_FALSE(window->Ready());
  g_global_config->exit_code = 0;
}

// What the constructor reads: the install mode and the progress share of the
// engine's install (18 % when the app's own install follows).
TEST_F(InstallWindowMainTest, ConstructionReadsModeAndProgressFactor) {
  struct Case {
    int32_t install_mode;
    uint32_t ctrl_flags;
    bool mode_one;
    double factor;
  };
  for (const Case& c : {Case{0, 0, false, 1.0}, Case{1, kCtrlShowAppInstallProgress, true, 0.18},
                        Case{2, kCtrlCheckEnvironment, false, 1.0}}) {
    g_global_config->source.install_mode = c.install_mode;
    g_global_config->ctrl_flags = c.ctrl_flags;
    TestInstallWindow window;
    EXPECT_EQ(window.install_mode_one, c.mode_one) << c.install_mode;
    EXPECT_DOUBLE_EQ(window.progress_factor, c.factor) << c.ctrl_flags;
  }
  g_global_config->source.install_mode = 0;
  g_global_config->ctrl_flags = 0;
}

// Placement without a display: the headless work area.
TEST_F(InstallWindowMainTest, PlacementHeadless) {
  struct Case {
    std::optional<int> left, top;
    int dpi;
    ui::Rect want;
  };
  const ui::Rect area = ui::kHeadlessWorkArea;
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, 96,
                {(area.width() - 664) / 2, (area.height() - 506) / 2, (area.width() - 664) / 2 + 664,
                 (area.height() - 506) / 2 + 506}},
           Case{40, 50, 96, {40, 50, 704, 556}},
           Case{40, 50, 144, {40, 50, 1036, 809}},
           // Only one of the two: centred.
           Case{40, std::nullopt, 96,
                {(area.width() - 664) / 2, (area.height() - 506) / 2, (area.width() - 664) / 2 + 664,
                 (area.height() - 506) / 2 + 506}},
       }) {
    g_global_config->window_left = c.left;
    g_global_config->window_top = c.top;
    tool::GetScreenDpi() = tool::ScreenDpi{c.dpi, c.dpi};
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    auto window = std::make_shared<TestInstallWindow>();
    ExecUntilShown(*window);
    EXPECT_EQ(window->GetWindowRect(), c.want) << c.left.value_or(-1) << " " << c.top.value_or(-1) << " " << c.dpi;
  }
}

// Compares two straight-ARGB pictures channel by channel.
int DifferingPixels(const ui::IconImage& a, const ui::IconImage& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  int differing = 0;
  for (std::size_t i = 0; i < a.argb.size(); ++i) {
    for (int shift : {0, 8, 16, 24}) {
      const int x = static_cast<int>((a.argb[i] >> shift) & 0xFF);
      const int y = static_cast<int>((b.argb[i] >> shift) & 0xFF);
      if (std::abs(x - y) > 2 && (a.argb[i] >> 24) != 0) {
        ++differing;
        break;
      }
    }
  }
  return differing;
}

// The window's icon is the program's own 32 by 32 picture, as icotool
// extracts it from the icon file the program embeds.
TEST_F(InstallWindowMainTest, WindowIconIsTheProgramsOwn) {
  const std::filesystem::path out = dir_.path() / "icons";
  std::filesystem::create_directories(out);
  ASSERT_EQ(test_support::RunCommand("icotool -x --width=32 --height=32 -o '" + out.string() + "' '" +
                                     PELRIN_SOURCE_DIR "/resources/app.ico'"),
            0);
  std::filesystem::path extracted;
  for (const auto& entry : std::filesystem::directory_iterator(out)) extracted = entry.path();
  ASSERT_FALSE(extracted.empty());
  const std::optional<ui::IconImage> want = ui::DecodeIconImage(test_support::ReadFile(extracted));
  ASSERT_TRUE(want);

  auto window = std::make_shared<TestInstallWindow>();
  ExecUntilShown(*window);
  const auto big = window->GetIcon(ui::ICON_BIG);
  const auto small = window->GetIcon(ui::ICON_SMALL);
  ASSERT_TRUE(big);
  ASSERT_TRUE(small);
  EXPECT_EQ(big->width, 32);
  EXPECT_EQ(big->height, 32);
  EXPECT_EQ(DifferingPixels(*big, *want), 0);
}

// A child installer started with its parent's window handle tells the
// parent (WM_USER+20) when self update is off for it; otherwise nothing.
TEST_F(InstallWindowMainTest, ParentInstallerGetsTheHandOverMessage) {
  auto parent = platform::TopLevelWindow::Create(u"pelrin_install", u"parent", platform::RECT{0, 0, 10, 10});
  ASSERT_TRUE(parent);
  for (const bool disable_self_update : {true, false}) {
    SCOPED_TRACE(disable_self_update);
    g_global_config->parent_installer_window = platform::HandleToNumber(parent->handle());
    g_global_config->disable_self_update = disable_self_update;
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    auto window = std::make_shared<TestInstallWindow>();
    ExecUntilShown(*window);
    platform::MSG msg;
    if (disable_self_update) {
      ASSERT_TRUE(parent->WaitMessage(&msg, 0));
      EXPECT_EQ(msg.message, 0x414u);
      EXPECT_EQ(msg.wParam, 0u);
      EXPECT_EQ(msg.lParam, 0);
    }
    EXPECT_FALSE(parent->WaitMessage(&msg, 0));
  }
}

TEST(FormatSize, LargestUnitThatFits) {
  struct Case {
    std::uint64_t bytes;
    const char16_t* text;
  };
  for (const Case& c : {Case{0, u"0.00 B"}, Case{1023, u"1023.00 B"}, Case{1024, u"1.00 KB"},
                        Case{1536, u"1.50 KB"}, Case{(1ull << 20) - 1, u"1024.00 KB"}, Case{1ull << 20, u"1.00 MB"},
                        Case{5 * kGiB, u"5.00 GB"}, Case{1ull << 40, u"1.00 TB"},
                        Case{~0ull, u"16777216.00 TB"}}) {
    EXPECT_EQ(wrapper::FormatSize(c.bytes), c.text) << c.bytes;
  }
}

TEST(EnvCheckSupport, FromTheInstalledVersion) {
  EXPECT_TRUE(wrapper::EnvCheckSupported(false, u"1.0.0.0"));
  EXPECT_FALSE(wrapper::EnvCheckSupported(true, u"3.0.90.9"));
  EXPECT_TRUE(wrapper::EnvCheckSupported(true, u"3.0.91.0"));
  EXPECT_TRUE(wrapper::EnvCheckSupported(true, u"3.1.0.0"));
  EXPECT_FALSE(wrapper::EnvCheckSupported(true, u"1.0.0.0"));
  MultiInst::Instance().Init(u"Pelrin");
  EXPECT_TRUE(wrapper::IsEnvCheckSupported());  // nothing installed here
}

TEST_F(InstallWindowMainTest, DirectoryDiskInfo) {
  // On a listed drive: the list's entry as it is.
  const DiskInfo listed = wrapper::GetDirectoryDiskInfo(u"C:\\Games\\Pelrin");
  EXPECT_EQ(listed.root, u"C:/");
  EXPECT_EQ(listed.free, 120 * kGiB);
  EXPECT_TRUE(listed.ssd);

  // On another drive: measured directly, the directory as its root.
  test_support::ScopedDrive d('d');
  platform::SetDiskSpaceOverrideForTesting([](WChar letter) -> std::optional<std::optional<platform::DiskSpace>> {
    if (letter != u'D') return std::nullopt;
    return platform::DiskSpace{7 * kGiB, 64 * kGiB, 7 * kGiB};
  });
  const DiskInfo other = wrapper::GetDirectoryDiskInfo(u"D:\\Games\\Pelrin");
  EXPECT_EQ(other.root, u"D:\\Games\\Pelrin");
  EXPECT_EQ(other.free, 7 * kGiB);
  EXPECT_EQ(other.total, 64 * kGiB);
  EXPECT_FALSE(other.system);
  EXPECT_FALSE(other.enough);  // 20 GiB required
  EXPECT_EQ(wrapper::FreeSpaceText(u"D:\\Games\\Pelrin"), u"剩余7.00 GB");

  // A lower-case letter is not the listed "C:/": measured directly too.
  const DiskInfo lower = wrapper::GetDirectoryDiskInfo(u"c:\\Games");
  EXPECT_EQ(lower.root, u"c:\\Games");
  EXPECT_TRUE(lower.system);

  // A drive that does not exist: nothing measured, not enough.
  const DiskInfo missing = wrapper::GetDirectoryDiskInfo(u"Q:\\Games");
  EXPECT_EQ(missing.free, 0u);
  EXPECT_EQ(missing.total, 0u);
  EXPECT_FALSE(missing.enough);
}

// The carousel images from the test backend: all four ready, each a PNG in
// the channel's and app's folder; an image that is missing or no PNG stays
// not ready (and leaves no file).
class CarouselTest : public test_support::StartedBackendFixture {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    ASSERT_NO_FATAL_FAILURE(StartedBackendFixture::SetUp());
    for (int i = 0; i < 4; ++i) backend_.AddFile("/img/c" + std::to_string(i) + ".png", PngBytes(40, i / 4.0));
    backend_.AddFile("/img/text.png", "<html>not found</html>");
    g_global_config->source.channel_id = 719;
    g_global_config->source.app_id = std::string();
  }
  void TearDown() override {
    g_global_config->carousel.clear();
    unsetenv("PELRIN_CA_FILE");
  }

  void SetUrls(const std::vector<std::string>& paths) {
    g_global_config->carousel.clear();
    for (const std::string& p : paths) g_global_config->carousel.push_back({false, backend_.BaseUrl() + p, WString()});
  }
  static WString Folder(const std::string& name) {
    return MultiInst::Instance().GetTempDir(TempFolder::kInstallResources) + u"\\" + platform::FromUtf8("719_" + name);
  }
};

TEST_F(CarouselTest, AllFourReady) {
  SetUrls({"/img/c0.png", "/img/c1.png", "/img/c2.png", "/img/c3.png"});
  wrapper::DownloadCarouselImages(base::CancellationToken());
  for (std::size_t i = 0; i < 4; ++i) {
    const CarouselImage& item = g_global_config->carousel[i];
    EXPECT_TRUE(item.ready) << i;
    EXPECT_EQ(item.local_path, Folder("Pelrin") + u"\\carousel_" + platform::FromUtf8(std::to_string(i)) + u".png");
    EXPECT_EQ(test_support::ReadFile(Host(item.local_path)), PngBytes(40, i / 4.0));
  }
}

TEST_F(CarouselTest, MissingOrUndecodableImagesStayNotReady) {
  SetUrls({"/img/c0.png", "/img/none.png", "/img/text.png", "/img/c3.png"});
  wrapper::DownloadCarouselImages(base::CancellationToken());
  const auto& carousel = g_global_config->carousel;
  EXPECT_TRUE(carousel[0].ready);
  EXPECT_FALSE(carousel[1].ready);
  EXPECT_FALSE(carousel[2].ready);
  EXPECT_TRUE(carousel[3].ready);
  EXPECT_FALSE(std::filesystem::exists(Host(carousel[1].local_path)));
  EXPECT_FALSE(std::filesystem::exists(Host(carousel[2].local_path)));
}

// An image without end is refused at the image cap by the first back end
// and not asked of the second: it stays not ready and leaves no file.
TEST_F(CarouselTest, EndlessImageIsRefusedAtTheCap) {
  backend_.AddRoute("GET", "/img/endless.png", {200, PngBytes(40, 0.5), "image/png"});
  backend_.SetFault("/img/endless.png", {test_backend::Fault::Kind::kEndless});
  SetUrls({"/img/endless.png", "/img/c1.png"});
  wrapper::DownloadCarouselImages(base::CancellationToken());
  const auto& carousel = g_global_config->carousel;
  EXPECT_FALSE(carousel[0].ready);
  EXPECT_TRUE(carousel[1].ready);
  EXPECT_FALSE(std::filesystem::exists(Host(carousel[0].local_path)));
  EXPECT_EQ(backend_.RequestsTo("/img/endless.png").size(), 1u);
}

// The backend's certificate must be trusted: without its CA nothing loads.
TEST_F(CarouselTest, UntrustedServerGivesNothing) {
  unsetenv("PELRIN_CA_FILE");
  SetUrls({"/img/c0.png"});
  wrapper::DownloadCarouselImages(base::CancellationToken());
  EXPECT_FALSE(g_global_config->carousel[0].ready);
}

// The old folder goes, without following a link inside it; an app id that
// is no folder name falls back to the default folder.
TEST_F(CarouselTest, OldFolderGoesWithoutFollowingLinks) {
  test_support::TempDir outside("carousel-outside");
  test_support::WriteFile(outside.path() / "keep.txt", "keep");
  g_global_config->source.app_id = "com.example.game";
  const std::filesystem::path folder = Host(Folder("com.example.game"));
  std::filesystem::create_directories(folder);
  test_support::WriteFile(folder / "stale.png", "old");
  std::filesystem::create_directory_symlink(outside.path(), folder / "link");
  SetUrls({"/img/c0.png"});
  wrapper::DownloadCarouselImages(base::CancellationToken());
  EXPECT_TRUE(g_global_config->carousel[0].ready);
  EXPECT_FALSE(std::filesystem::exists(folder / "stale.png"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "link")));
  EXPECT_EQ(test_support::ReadFile(outside.path() / "keep.txt"), "keep");

  g_global_config->source.app_id = "../../escape";
  wrapper::DownloadCarouselImages(base::CancellationToken());
  EXPECT_EQ(g_global_config->carousel[0].local_path, Folder("Pelrin") + u"\\carousel_0.png");
  EXPECT_TRUE(g_global_config->carousel[0].ready);
  g_global_config->source.app_id = std::string();
}

// ---- a window that never waits on the network --------------------------------

// The install window with a disk-space timer of a few milliseconds (the
// product's refreshes every 3 s), which answers a probe message on its
// thread: a hover over the agreement option and a click on it, as the
// display would deliver them, and the moment they were handled.
class ProbedInstallWindow : public TestInstallWindow {
 public:
  static constexpr platform::UINT kProbe = platform::WM_USER + 100;
  static constexpr int kQuickSpaceTimerMs = 10;

  ProbedInstallWindow() { space_timer_ms = kQuickSpaceTimerMs; }

  // Posts a probe and waits until the window's thread handled it; how long
  // that took, or nothing when it never was.
  std::optional<std::chrono::steady_clock::duration> Probe() {
    const int before = probes_handled_.load();
    const auto posted = std::chrono::steady_clock::now();
    if (!PostMessage(kProbe)) return std::nullopt;
    if (!test_support::WaitFor([&] { return probes_handled_.load() > before; })) return std::nullopt;
    return std::chrono::steady_clock::now() - posted;
  }

 protected:
  ui::LRESULT HandleCustomMessage(ui::UINT message, ui::WPARAM w_param, ui::LPARAM l_param, bool& handled) override {
    if (message != kProbe) return TestInstallWindow::HandleCustomMessage(message, w_param, l_param, handled);
    handled = true;
    if (authorize_option != nullptr) {
      const ui::Rect& r = authorize_option->GetPos();
      InjectMouseMove(r.left + r.width() / 2, r.top + r.height() / 2);
      InjectClick(authorize_option);
    }
    ++probes_handled_;
    return 0;
  }

 private:
  std::atomic<int> probes_handled_{0};
};

// An app-install run whose app information request hangs: the window's
// thread keeps handling input at once while the request waits, the
// refreshes of the disk-space line included; once the backend answers, the
// line shows the space the app needs.
TEST_F(InstallWindowMainTest, AStalledAppInformationRequestNeverHoldsTheWindow) {
  constexpr char kAppInfoPath[] = "/v3/vavid_get_app_detail";
  // Far above what a hover and a click take on a loaded machine, far below
  // the request's own limit (kAppInfoTimeoutMs).
  constexpr auto kHandledWithin = std::chrono::milliseconds(1000);
  test_support::TempDir state("app-info-backend");
  test_backend::TestBackend backend;
  ASSERT_TRUE(test_support::StartTrustedBackend(backend, state.path()));
  setenv("PELRIN_BACKEND_URL", backend.BaseUrl().c_str(), 1);
  nlohmann::json app = AppInfo();
  app.erase("status");
  app["pkg_name"] = "com.example.game";
  app["ext_info"] = R"({"disk_space_required":1073741824})";
  const nlohmann::json answer{{"data", {{"apps", {{"com.example.game", app}}}}}};
  backend.AddRoute("POST", kAppInfoPath, test_backend::CannedAnswer(200, answer.dump()));
  backend.SetFault(kAppInfoPath, test_backend::Fault{test_backend::Fault::Kind::kStall, 60000});

  GlobalConfig& config = *g_global_config;
  config.source.app_id = "com.example.game";
  config.app_info_json.Set("");
  StartupLookups lookups;
  lookups.app_info = RequestAppInfo;
  lookups.disk_info_list = [](uint64_t required) {
    DiskInfo c;
    c.root = u"C:/";
    c.total = 500 * kGiB;
    c.free = 120 * kGiB;
    c.ssd = true;
    c.enough = c.free >= required;
    return std::vector<DiskInfo>{c};
  };
  config.SetStartupLookups(lookups);

  auto window = std::make_shared<ProbedInstallWindow>();
  std::vector<std::chrono::steady_clock::duration> latencies;
  std::thread user([&] {
    EXPECT_TRUE(test_support::WaitFor([&] { return window->IsWindowVisible(); }));
    // Not measured: the first hover draws the option's states for the first time.
    EXPECT_TRUE(window->Probe().has_value());
    // The request is under way (and with it, before the fix, the window's
    // thread waited for it).
    EXPECT_TRUE(test_support::WaitFor([&] { return !backend.RequestsTo(kAppInfoPath).empty(); }));
    for (int i = 0; i < 5; ++i) {
      const auto latency = window->Probe();
      EXPECT_TRUE(latency.has_value());
      if (latency) latencies.push_back(*latency);
    }
    // The backend answers again: the information comes on the next try.
    backend.ClearFault(kAppInfoPath);
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return !config.app_info_json.Get().empty() && wrapper::WindowFetchesRunningForTesting() == 0; },
        std::chrono::milliseconds(30000)));
    window->Exit();
  });
  window->Exec();
  user.join();

  for (const auto latency : latencies) {
    EXPECT_LT(latency, kHandledWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()
                                       << " ms";
  }
  EXPECT_EQ(config.required_disk_space.load(), kGiB);
  EXPECT_EQ(window->need_space_label->GetText(), "所需剩余空间1.00 GB");
  unsetenv("PELRIN_CA_FILE");
}

// The (width, height) of the _NET_WM_ICON picture of a top-level X window
// of the display; nothing while none carries one.
std::optional<std::pair<long, long>> FindWindowIconSize(Display* x) {
  const Atom net_wm_icon = XInternAtom(x, "_NET_WM_ICON", False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<std::pair<long, long>> found;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], net_wm_icon, 0, 2, False, XA_CARDINAL, &type, &format, &items, &rest,
                           &data) == Success &&
        data != nullptr && format == 32 && items == 2) {
      const auto* values = reinterpret_cast<const long*>(data);
      found = std::make_pair(values[0], values[1]);
    }
    if (data != nullptr) XFree(data);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// On a real display (an Xvfb of the test's own): centred in the display's
// work area, or where window-left and window-top say; the X window carries
// the program's icon.
TEST_F(InstallWindowMainTest, PlacementOnADisplay) {
  if (test_support::RunCommand("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
  test_support::PrivateDisplay server("-screen 0 1280x1024x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  test_support::ScopedSetting display("DISPLAY", server.name());
  ASSERT_TRUE(ui::OpenDisplay());
  struct Case {
    std::optional<int> left, top;
    ui::Rect want;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, {308, 259, 308 + 664, 259 + 506}},
                        Case{40, 50, {40, 50, 704, 556}}}) {
    g_global_config->window_left = c.left;
    g_global_config->window_top = c.top;
    wrapper::InstallWrapper::ResetExitOnceForTesting();
    auto window = std::make_shared<TestInstallWindow>();
    std::optional<std::pair<long, long>> icon;
    std::thread closer([&] {
      Display* x = XOpenDisplay(server.name().c_str());
      EXPECT_NE(x, nullptr);
      EXPECT_TRUE(test_support::WaitFor([&] { return window->IsWindowVisible(); }));
      if (x != nullptr) {
        EXPECT_TRUE(test_support::WaitFor([&] { return (icon = FindWindowIconSize(x)).has_value(); }));
        XCloseDisplay(x);
      }
      window->Exit();
    });
    window->Exec();
    closer.join();
    EXPECT_EQ(window->GetWindowRect(), c.want);
    ASSERT_TRUE(icon);
    EXPECT_EQ(*icon, std::make_pair(32L, 32L));
  }
  ui::CloseDisplay();
}

}  // namespace

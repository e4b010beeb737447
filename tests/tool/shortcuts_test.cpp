// The product's desktop and start-menu shortcuts, read back by lnkinfo and
// by our own reader, beside foreign shortcuts of the same name.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/install_paths.h"
#include "base/marks.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "platform/com.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/shell_link.h"
#include "support/temp_dir.h"
#include "tool/shortcuts.h"

namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;
using platform::ToUtf8;

// A path with non-ASCII characters, so the launcher path must survive the link file, lnkinfo's
// UTF-8 output and the ToUtf8/FromUtf8 comparisons intact.
constexpr char16_t kInstallPath[] = u"C:\\Program Files\\Velmora\\Pelrin 维尔";
// Start-menu links are expected in the all-users Programs folder.
constexpr char16_t kCommonPrograms[] = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";

struct ReadLink {
  std::u16string target, arguments, description, app_user_model_id;
};

// Loads a .lnk file through ShellLink. Returns nullopt when no link object can be made or the file
// does not load, as with the "garbage" file below. The getters' results are ignored, so a field
// that cannot be read stays empty.
std::optional<ReadLink> Read(const std::u16string& file) {
  std::unique_ptr<platform::ShellLink> link;
  if (platform::ShellLink::Create(&link) != platform::S_OK) return std::nullopt;
  if (link->Load(file, platform::STGM_READ) != platform::S_OK) return std::nullopt;
  ReadLink out;
  (void)link->GetPath(&out.target, platform::MAX_PATH, platform::SLGP_UNCPRIORITY);
  (void)link->GetArguments(&out.arguments);
  (void)link->GetDescription(&out.description);
  (void)link->GetAppUserModelId(&out.app_user_model_id);
  return out;
}

class Shortcuts : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    ASSERT_TRUE(MultiInst::Instance().SetInstallPath(kInstallPath));
    ASSERT_EQ(platform::CoInitialize(), platform::S_OK);
    desktop_ = *platform::GetFolderPath(platform::CSIDL_DESKTOP);
    // Every product shortcut is expected to start this launcher in component folder 1, not
    // Pelrin.exe.
    launcher_ = base::JoinPath(MultiInst::Instance().GetComponentDir(1, false), u"PelrinLauncher.exe");
  }
  void TearDown() override { platform::CoUninitialize(); }

  // The optional is dereferenced without a check: every path passed in must map to a host path.
  static fs::path Host(const std::u16string& path) { return *platform::ToHostPath(path); }
  static bool Exists(const std::u16string& path) { return fs::exists(Host(path)); }
  std::u16string OnDesktop(const std::u16string& name) const { return desktop_ + u"\\" + name; }

  // A shortcut that is not the product's, whose target is `target`.
  static void PlaceForeign(const std::u16string& file, const std::u16string& target) {
    // Built with the product's own CreateShortcut, with no arguments and the description
    // "foreign", so its target alone decides whether it counts as the product's.
    tool::ShortcutSpec spec;
    spec.target_path = target;
    spec.link_path = file;
    spec.description = u"foreign";
    ASSERT_TRUE(tool::CreateShortcut(spec));
  }

  static std::u16string LastLnk() {
    return RegReadString(HKEY_CURRENT_USER, MultiInst::Instance().GetEnvKeyPath() + u"\\Values", u"LastLnk",
                         u"<none>");
  }
  static bool Marked() { return MarkFlag(tool::kDesktopLinkMark).IsSet(); }

  std::u16string desktop_;
  std::u16string launcher_;
};

TEST_F(Shortcuts, DesktopAndStartMenuLinksStartTheLauncherAsLnkinfoReadsThem) {
  tool::CreateDesktopLink();
  ASSERT_TRUE(tool::CreateStartMenuLink());
  const std::u16string desktop_link = OnDesktop(u"Pelrin.lnk");
  const std::u16string start_link = std::u16string(kCommonPrograms) + u"\\Pelrin.lnk";
  // The desktop link passes --from "2" and the start-menu link --from "4". The trailing space is
  // part of the arguments and is matched exactly by both readers.
  struct Expect {
    std::u16string file;
    const char* arguments;
  } expects[] = {{desktop_link, "--from \"2\" --launch-proc-name \"Pelrin.exe\" "},
                 {start_link, "--from \"4\" --launch-proc-name \"Pelrin.exe\" "}};
  for (const Expect& e : expects) {
    SCOPED_TRACE(ToUtf8(e.file));
    std::string info;
    // lnkinfo is a reader independent of ShellLink. Its tab-aligned lines are searched for the
    // launcher path and the arguments.
    ASSERT_EQ(test_support::RunCommand("lnkinfo '" + Host(e.file).string() + "'", &info), 0);
    EXPECT_NE(info.find("\tLocal path\t\t\t: " + ToUtf8(launcher_) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find(std::string("\tCommand line arguments\t\t: ") + e.arguments + "\n"), std::string::npos)
        << info;
    const auto read = Read(e.file);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->target, launcher_);
    EXPECT_EQ(read->arguments, FromUtf8(e.arguments));
    EXPECT_EQ(read->description, u"");
    EXPECT_EQ(read->app_user_model_id, u"Velmora.Pelrin");
  }
  // LastLnk holds the bare name, without ".lnk".
  EXPECT_EQ(LastLnk(), u"Pelrin");
  EXPECT_TRUE(Marked());
}

TEST_F(Shortcuts, ForeignShortcutStaysAndTheNewOneTakesTheNextFreeNumber) {
  PlaceForeign(OnDesktop(u"Pelrin.lnk"), u"C:\\Games\\Other\\other.exe");
  tool::CreateDesktopLink();
  EXPECT_EQ(Read(OnDesktop(u"Pelrin.lnk"))->target, u"C:\\Games\\Other\\other.exe");
  // The foreign link keeps the plain name, and the product's link takes the first free number in
  // full-width parentheses.
  EXPECT_EQ(Read(OnDesktop(u"Pelrin（2）.lnk"))->target, launcher_);
  // Run again: Pelrin（2）.lnk is not looked at, so the plain name is taken
  // again by the foreign one and （3） is the next free.
  tool::CreateDesktopLink();
  EXPECT_EQ(Read(OnDesktop(u"Pelrin（3）.lnk"))->target, launcher_);
  EXPECT_EQ(LastLnk(), u"Pelrin");
  EXPECT_TRUE(Marked());
}

// A link whose target has the file name PelrinLauncher.exe or Pelrin.exe counts as the product's
// and is replaced, even from another folder. The name is compared case-sensitively, so
// "pelrinlauncher.exe" is foreign. A file that does not load as a shortcut is replaced too.
TEST_F(Shortcuts, ProductShortcutsAndUnreadableFilesAreOverwrittenInPlace) {
  struct Case {
    const char* name;
    std::u16string existing_target;  // empty: a file that is no shortcut
    bool overwritten;
  } cases[] = {
      {"launcher", u"D:\\Old\\PelrinLauncher.exe", true},
      {"main program", u"D:\\Old\\Pelrin.exe", true},
      {"other case is foreign", u"D:\\Old\\pelrinlauncher.exe", false},
      {"short target", u"C:\\x.exe", false},
      {"no shortcut", u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string link = OnDesktop(u"Pelrin.lnk");
    // The desktop is emptied for each case, so links from earlier cases cannot take the name or
    // the number.
    fs::remove_all(Host(desktop_));
    fs::create_directories(Host(desktop_));
    if (c.existing_target.empty()) {
      test_support::WriteFile(Host(link), "garbage");
    } else {
      PlaceForeign(link, c.existing_target);
    }
    tool::CreateDesktopLink();
    ASSERT_TRUE(Read(link));
    // Overwritten means the plain name now points at the launcher and no （2） link exists. Kept
    // means the foreign target stays and the new link goes to （2）.
    EXPECT_EQ(Read(link)->target == launcher_, c.overwritten);
    EXPECT_EQ(Exists(OnDesktop(u"Pelrin（2）.lnk")), !c.overwritten);
  }
}

TEST_F(Shortcuts, ClientTypeFourNamesTheDesktopLinkOnly) {
  // The name by code points: a full-width colon (U+FF1A), then 小游戏盒子.
  const std::u16string name = u"Pelrin\uFF1A\u5C0F\u6E38\u620F\u76D2\u5B50";
  ASSERT_EQ(name, u"Pelrin：小游戏盒子");
  // Client type 4 renames only the desktop link: the start-menu link is still Pelrin.lnk, as
  // checked further down.
  ASSERT_TRUE(MultiInst::Instance().SetClientType(4));
  PlaceForeign(OnDesktop(name + u".lnk"), u"C:\\Games\\Other\\other.exe");
  tool::CreateDesktopLink();
  ASSERT_TRUE(tool::CreateStartMenuLink());
  // Full-width parentheses (U+FF08, U+FF09) around the number.
  const std::u16string numbered = OnDesktop(name + u"\uFF082\uFF09.lnk");
  EXPECT_EQ(Read(numbered)->target, launcher_);
  std::string info;
  ASSERT_EQ(test_support::RunCommand("lnkinfo '" + Host(numbered).string() + "'", &info), 0);
  EXPECT_NE(info.find("\tLocal path\t\t\t: " + ToUtf8(launcher_) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\tCommand line arguments\t\t: --from \"2\" --launch-proc-name \"Pelrin.exe\" \n"),
            std::string::npos)
      << info;
  EXPECT_TRUE(Exists(std::u16string(kCommonPrograms) + u"\\Pelrin.lnk"));
  // The bare name, not the numbered one.
  EXPECT_EQ(LastLnk(), name);
}

TEST_F(Shortcuts, FailedDesktopLinkWritesLastLnkButNoMark) {
  // A thread without an apartment can make no link.
  std::thread([] { tool::CreateDesktopLink(); }).join();
  EXPECT_FALSE(Exists(OnDesktop(u"Pelrin.lnk")));
  EXPECT_EQ(LastLnk(), u"Pelrin");
  EXPECT_FALSE(Marked());
}

TEST_F(Shortcuts, NumberedNamesRunToOneHundred) {
  const std::u16string base = desktop_ + u"\\a.b.lnk";
  // An empty path gives back an empty path.
  EXPECT_EQ(tool::FreeNumberedName(u""), u"");
  // The number goes before the last extension only: "a.b.lnk" becomes "a.b（2）.lnk", and a name
  // with no extension gets it at the end.
  EXPECT_EQ(tool::FreeNumberedName(base), desktop_ + u"\\a.b（2）.lnk");
  EXPECT_EQ(tool::FreeNumberedName(desktop_ + u"\\noext"), desktop_ + u"\\noext（2）");
  for (int n = 2; n <= 99; ++n) {
    // A folder takes a name as well as a file does.
    const std::u16string name = desktop_ + u"\\a.b（" + FromUtf8(std::to_string(n)) + u"）.lnk";
    if (n % 2 == 0) {
      test_support::WriteFile(Host(name), "");
    } else {
      fs::create_directories(Host(name));
    }
    if (n == 50) {
      // At n == 50, numbers 2 to 50 are taken, so 51 is the first free one.
      EXPECT_EQ(tool::FreeNumberedName(base), desktop_ + u"\\a.b（51）.lnk");
    }
  }
  // With 2 to 99 all taken by files or folders, 100 is returned.
  EXPECT_EQ(tool::FreeNumberedName(base), desktop_ + u"\\a.b（100）.lnk");
}

}  // namespace

// The embedded fonts: written into an owner-only folder of their own, known
// under the skin's family names in this process and nowhere else, and gone
// again after unloading.
#include "common/ui/embedded_font.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ui::EmbeddedFonts;
using ui::EmbeddedFontSet;
using ui::EmbeddedFontSpec;

fs::path Host(const WString& path) { return platform::ToHostPath(path).value_or(fs::path()); }

struct Match {
  std::string family;
  std::string file;
  bool has_han = false;  // covers 安 (U+5B89)
};

// What this process's font lookup gives for a family and weight.
Match MatchInProcess(const std::string& family, int weight) {
  FcConfig* config = FcConfigGetCurrent();
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, weight);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  Match out;
  if (match) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch) out.family = reinterpret_cast<char*>(value);
    if (FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch) out.file = reinterpret_cast<char*>(value);
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(match, FC_CHARSET, 0, &charset) == FcResultMatch) {
      out.has_han = FcCharSetHasChar(charset, 0x5B89);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return out;
}

// What fc-match, a process of its own, gives for the family.
std::string FcMatchOutside(const std::string& family) {
  std::string out;
  EXPECT_EQ(test_support::RunCommand("fc-match -f '%{family}|%{file}' '" + family + "'", &out), 0);
  return out;
}

std::string ExpectedFolderStart(const std::string& prefix) {
  return (Host(platform::GetTempPath()) / (prefix + "_" + std::to_string(platform::GetCurrentProcessId()) + "_"))
      .string();
}

TEST(EmbeddedFonts, SkinFamiliesResolveToTheEmbeddedFacesInThisProcessOnly) {
  test_support::LogCapture log;
  std::unique_ptr<EmbeddedFonts> fonts =
      ui::LoadEmbeddedFonts(platform::GetModuleHandleW(nullptr), ui::InstallerFontSet());
  ASSERT_TRUE(fonts);
  EXPECT_NE(fonts->gdiplus_token, 0u);
  EXPECT_EQ(ui::EmbeddedFontCollection(), fonts->private_collection.get());

  // An owner-only folder whose name nobody could know beforehand.
  const fs::path folder = Host(fonts->folder);
  const std::string start = ExpectedFolderStart("PelrinInstallerFonts");
  ASSERT_EQ(folder.string().rfind(start, 0), 0u) << folder;
  EXPECT_EQ(folder.string().size(), start.size() + 6);
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Written and registered in the table's order: Medium second.
  const std::vector<std::string> names = {"PelrinSansSC-Regular.ttf", "PelrinSansSC-Medium.ttf",
                                          "PelrinSansSC-Bold.ttf"};
  ASSERT_EQ(fonts->written_files.size(), 3u);
  ASSERT_EQ(fonts->registered_files, fonts->written_files);
  for (size_t i = 0; i < names.size(); ++i) {
    const fs::path file = Host(fonts->written_files[i]);
    EXPECT_EQ(file, folder / names[i]);
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The collection holds the same faces; the skin's two families are among
  // its families.
  const std::vector<std::string> families = fonts->private_collection->Families();
  EXPECT_NE(std::find(families.begin(), families.end(), "PelrinSansSC"), families.end());
  EXPECT_NE(std::find(families.begin(), families.end(), "PelrinSansSC Medium"), families.end());

  struct Case {
    const char* family;
    int weight;
    const char* file;
  };
  const Case cases[] = {
      {"PelrinSansSC", FC_WEIGHT_REGULAR, "PelrinSansSC-Regular.ttf"},
      {"PelrinSansSC", FC_WEIGHT_BOLD, "PelrinSansSC-Bold.ttf"},
      {"PelrinSansSC Medium", FC_WEIGHT_REGULAR, "PelrinSansSC-Medium.ttf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.weight));
    const Match match = MatchInProcess(c.family, c.weight);
    EXPECT_EQ(match.family, c.family);
    EXPECT_EQ(match.file, (folder / c.file).string());
    EXPECT_TRUE(match.has_han);
    // Another process knows neither the names nor the files.
    const std::string outside = FcMatchOutside(c.family);
    EXPECT_EQ(outside.find("PelrinSansSC"), std::string::npos) << outside;
    EXPECT_EQ(outside.find(folder.string()), std::string::npos) << outside;
  }

  ui::UnloadEmbeddedFonts(std::move(fonts));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(ui::EmbeddedFontCollection(), nullptr);
  const Match after = MatchInProcess("PelrinSansSC", FC_WEIGHT_REGULAR);
  EXPECT_NE(after.family, "PelrinSansSC");
  EXPECT_EQ(after.file.find(folder.string()), std::string::npos) << after.file;

  const std::vector<std::string> lines = log.StopAndReadLinesWith("embedded_font: ");
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  // One line per file in the table's order, with the number of faces the
  // file (a collection) holds.
  const std::regex added("embedded_font: AddFontResourceExW ok, faces=[1-9][0-9]*, path=(.*)$");
  for (size_t i = 0; i < names.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, added)) << lines[i];
    EXPECT_EQ(m[1].str(), platform::ToUtf8(platform::ToWindowsPath(folder / names[i])));
  }
  EXPECT_NE(lines[3].find("embedded_font: CreateFont('PelrinSansSC') -> GetTextFace: 'PelrinSansSC'"),
            std::string::npos)
      << lines[3];
  // The machine's own fonts do not know the family; the collection counts
  // the families of all three files.
  EXPECT_NE(lines[4].find("embedded_font: Gdiplus InstalledFontCollection total="), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(", 'PelrinSansSC' visible? NO"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("embedded_font: Gdiplus PrivateFontCollection family count = " +
                          std::to_string(families.size())),
            std::string::npos)
      << lines[5];
}

// A stop while a font is being added (here a font call that lasts until the
// test lets it end) gives the load up at once: the loader returns without
// waiting for the call under way, its worker loads no further font, and
// unloading takes back what was made. A stop before the load loads nothing.
TEST(EmbeddedFonts, StopGivesTheLoadUpWithoutWaitingForTheFontUnderWay) {
  for (const bool stopped_before : {false, true}) {
    SCOPED_TRACE(stopped_before ? "stopped before" : "stopped during the first font");
    test_support::LogCapture log;
    base::CancellationSource stop;
    if (stopped_before) stop.Cancel();
    base::CancellationSource font_call_may_end;
    std::atomic<int> fonts_begun{0};
    std::atomic<bool> ended_by_the_test{false};
    ui::SetBeforeFontLoadForTesting([&](const EmbeddedFontSpec&) {
      ++fonts_begun;
      stop.Cancel();
      ended_by_the_test = font_call_may_end.Token().WaitFor(std::chrono::seconds(60));
    });
    std::unique_ptr<EmbeddedFonts> fonts =
        ui::LoadEmbeddedFonts(platform::GetModuleHandleW(nullptr), ui::InstallerFontSet(), stop.Token());
    // Only now may the font call under way end.
    font_call_may_end.Cancel();
    ASSERT_TRUE(fonts);
    ASSERT_TRUE(ui::WaitForFontLoad());
    EXPECT_EQ(fonts_begun.load(), stopped_before ? 0 : 1);
    if (!stopped_before) {
      EXPECT_TRUE(ended_by_the_test.load()) << "the loader waited for the font under way";
    }
    EXPECT_EQ(fonts->written_files, std::vector<WString>{});
    EXPECT_EQ(fonts->registered_files, std::vector<WString>{});
    const fs::path folder = Host(fonts->folder);
    ui::UnloadEmbeddedFonts(std::move(fonts));
    ui::SetBeforeFontLoadForTesting({});
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
    const std::string text = log.StopAndRead();
    EXPECT_NE(text.find("embedded_font: stopped while the fonts load"), std::string::npos) << text;
    EXPECT_EQ(text.find("embedded_font: AddFontResourceExW"), std::string::npos) << text;
  }
}

TEST(EmbeddedFonts, NullModuleGivesNothingAndNullPrefixNamesTheDefaultFolder) {
  EXPECT_EQ(ui::LoadEmbeddedFonts(nullptr, ui::InstallerFontSet()), nullptr);

  const WString folder = ui::MakeFontTempFolder(nullptr);
  const fs::path host = Host(folder);
  const std::string start = ExpectedFolderStart("PelrinEmbeddedFonts");
  EXPECT_EQ(host.string().rfind(start, 0), 0u) << host;
  // Two folders of one process never share a name.
  const WString second = ui::MakeFontTempFolder(nullptr);
  EXPECT_NE(second, folder);
  EXPECT_TRUE(fs::is_directory(Host(second)));
}

TEST(EmbeddedFonts, MissingResourceIsSkippedAndTheFolderStaysOnlyWhileItHoldsSomething) {
  test_support::LogCapture log;
  const EmbeddedFontSpec specs[] = {
      {platform::MAKEINTRESOURCEW(999), u"CUSTOM", u"Missing.ttf", nullptr, nullptr},
      {platform::MAKEINTRESOURCEW(998), u"NOSUCHTYPE", u"Missing2.ttf", nullptr, nullptr},
  };
  const EmbeddedFontSet set{specs, 2, nullptr, u"FontTest"};
  std::unique_ptr<EmbeddedFonts> fonts = ui::LoadEmbeddedFonts(platform::GetModuleHandleW(nullptr), set);
  ASSERT_TRUE(fonts);
  EXPECT_TRUE(fonts->written_files.empty());
  const fs::path folder = Host(fonts->folder);
  ASSERT_TRUE(fs::is_directory(folder));
  ui::UnloadEmbeddedFonts(std::move(fonts));
  // A folder that never got a font is taken back too.
  EXPECT_FALSE(fs::exists(folder));

  const std::vector<std::string> lines = log.StopAndReadLinesWith("embedded_font: ");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("embedded_font: FindResource failed, gle=1814"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("embedded_font: FindResource failed, gle=1813"), std::string::npos) << lines[1];
}

TEST(EmbeddedFonts, UnloadKeepsAFolderThatStillHoldsAFile) {
  const EmbeddedFontSet set{nullptr, 0, nullptr, u"FontTest"};
  std::unique_ptr<EmbeddedFonts> fonts = ui::LoadEmbeddedFonts(platform::GetModuleHandleW(nullptr), set);
  ASSERT_TRUE(fonts);
  const fs::path folder = Host(fonts->folder);
  test_support::WriteFile(folder / "other", "x");
  ui::UnloadEmbeddedFonts(std::move(fonts));
  EXPECT_TRUE(fs::exists(folder / "other"));
}

TEST(EmbeddedFonts, WriteResourceToFileWritesTheBytesAndRefusesALinkInTheWay) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  const auto module = platform::GetModuleHandleW(nullptr);
  const platform::HRSRC found = platform::FindResourceW(module, platform::MAKEINTRESOURCEW(112), u"CUSTOM");
  ASSERT_NE(found, nullptr);
  const std::uint32_t size = platform::SizeofResource(module, found);

  const fs::path written = dir.path() / "sub" / "font.ttf";
  ASSERT_TRUE(ui::WriteResourceToFile(module, platform::MAKEINTRESOURCEW(112), u"CUSTOM",
                                      platform::ToWindowsPath(written)));
  EXPECT_EQ(fs::file_size(written), size);
  const std::string bytes = test_support::ReadFile(written);
  EXPECT_EQ(bytes, std::string(static_cast<const char*>(platform::LockResource(platform::LoadResource(module, found))),
                               size));

  // A link planted where the file goes is not followed.
  const fs::path target = dir.path() / "target";
  test_support::WriteFile(target, "keep");
  const fs::path link = dir.path() / "link.ttf";
  fs::create_symlink(target, link);
  EXPECT_FALSE(ui::WriteResourceToFile(module, platform::MAKEINTRESOURCEW(112), u"CUSTOM",
                                       platform::ToWindowsPath(link)));
  EXPECT_EQ(test_support::ReadFile(target), "keep");

  const std::vector<std::string> lines = log.StopAndReadLinesWith("embedded_font: ");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("embedded_font: CreateFile failed, gle="), std::string::npos) << lines[0];
}

}  // namespace

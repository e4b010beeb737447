// Private fonts: visible under the names given to them while added, gone
// once removed, each file independent of the others; and the folders they
// are written to.
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "platform/win_error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The file fontconfig chooses in this process for `family`, when the chosen
// face really has that family; empty otherwise.
std::string FileOfFamily(const std::string& family) {
  // fontconfig's match returns its nearest face, so the family of the result is compared with the
  // request; a fallback face gives an empty string instead of another font's file. Both patterns
  // are destroyed before returning.
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(FcConfigGetCurrent(), pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(FcConfigGetCurrent(), pattern, &result);
  std::string file;
  FcChar8* value = nullptr;
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch &&
      family == reinterpret_cast<char*>(value) && FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch) {
    file = reinterpret_cast<char*>(value);
  }
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return file;
}

class PrivateFonts : public ::testing::Test {
 protected:
  // Two separate copies of the same test font let each test name, add and remove one file while
  // the other stays registered.
  void SetUp() override {
    a_ = dir_.path() / "a.ttc";
    b_ = dir_.path() / "b.ttc";
    fs::copy_file(PELRIN_TEST_FONT_FILE, a_);
    fs::copy_file(PELRIN_TEST_FONT_FILE, b_);
  }
  static WString Win(const fs::path& p) { return platform::ToWindowsPath(p); }

  test_support::TempDir dir_;
  fs::path a_;
  fs::path b_;
};

TEST_F(PrivateFonts, NamedFacesComeAndGoWithTheirOwnFileOnly) {
  ASSERT_TRUE(platform::NamePrivateFontFaces(Win(a_), "Noto Sans CJK SC", "Pelrin Test A"));
  ASSERT_TRUE(platform::NamePrivateFontFaces(Win(b_), "Noto Sans CJK SC", "Pelrin Test B"));
  // Naming the faces registers nothing by itself: until AddFontResourceExW is called, neither
  // fontconfig nor ChosenFontFace finds the given name.
  EXPECT_EQ(FileOfFamily("Pelrin Test A"), "");
  EXPECT_EQ(platform::ChosenFontFace("Pelrin Test A") == "Pelrin Test A", false);

  // The return value is the number of faces in the file, and more than one shows that the test
  // font is a collection. Adding the same file again, or adding the other copy, returns that same
  // count.
  const int faces = platform::AddFontResourceExW(Win(a_), platform::FR_PRIVATE);
  ASSERT_GT(faces, 1);  // a collection
  EXPECT_EQ(platform::AddFontResourceExW(Win(a_), platform::FR_PRIVATE), faces);
  EXPECT_EQ(platform::AddFontResourceExW(Win(b_), platform::FR_PRIVATE), faces);
  EXPECT_EQ(FileOfFamily("Pelrin Test A"), a_.string());
  EXPECT_EQ(FileOfFamily("Pelrin Test B"), b_.string());
  EXPECT_EQ(platform::ChosenFontFace("Pelrin Test A"), "Pelrin Test A");
  // The system's copy of the same font keeps its own name, and the added
  // files are no installed fonts.
  const std::vector<std::string> installed = platform::InstalledFontFamilies();
  EXPECT_EQ(std::count(installed.begin(), installed.end(), "Pelrin Test A"), 0);

  // Added twice, removed twice.
  EXPECT_TRUE(platform::RemoveFontResourceExW(Win(a_), platform::FR_PRIVATE));
  // Adds are counted per file: after two adds the first remove leaves the file usable, and only
  // the second takes it away, while b_ stays in place.
  EXPECT_EQ(FileOfFamily("Pelrin Test A"), a_.string());
  EXPECT_TRUE(platform::RemoveFontResourceExW(Win(a_), platform::FR_PRIVATE));
  EXPECT_EQ(FileOfFamily("Pelrin Test A"), "");
  EXPECT_EQ(FileOfFamily("Pelrin Test B"), b_.string());

  // Last error is cleared first so that the check sees the code set by this failed remove rather
  // than one left over from earlier.
  platform::SetLastError(0);
  EXPECT_FALSE(platform::RemoveFontResourceExW(Win(a_), platform::FR_PRIVATE));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(platform::RemoveFontResourceExW(Win(b_), platform::FR_PRIVATE));
  EXPECT_EQ(FileOfFamily("Pelrin Test B"), "");
}

TEST_F(PrivateFonts, RefusesWhatIsNoPrivateFontFile) {
  struct Case {
    fs::path path;
    std::uint32_t flags;
    platform::WinError error;
  };
  const fs::path text = dir_.path() / "not_a_font.ttf";
  test_support::WriteFile(text, "plain text, no font");
  // Flags without FR_PRIVATE are refused as an invalid parameter even for a good font. A folder
  // path counts as not found, and a file that exists but holds no font gives ERROR_INVALID_DATA.
  const Case cases[] = {
      {a_, 0, platform::ERROR_INVALID_PARAMETER},
      {dir_.path() / "missing.ttf", platform::FR_PRIVATE, platform::ERROR_FILE_NOT_FOUND},
      {dir_.path(), platform::FR_PRIVATE, platform::ERROR_FILE_NOT_FOUND},
      {text, platform::FR_PRIVATE, platform::ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    platform::SetLastError(0);
    EXPECT_EQ(platform::AddFontResourceExW(Win(c.path), c.flags), 0);
    EXPECT_EQ(platform::GetLastError(), c.error);
  }
  platform::PrivateFontCollection collection;
  // The collection reports failures as GDI+ status values, where a file that is not a font gives
  // InvalidParameter; failed adds leave it with no families.
  EXPECT_EQ(collection.AddFontFile(Win(text)), platform::GpStatus::InvalidParameter);
  EXPECT_EQ(collection.AddFontFile(Win(dir_.path() / "missing.ttf")), platform::GpStatus::FileNotFound);
  EXPECT_EQ(collection.GetFamilyCount(), 0);
}

TEST_F(PrivateFonts, CollectionListsTheFamiliesUnderTheirGivenNames) {
  ASSERT_TRUE(platform::NamePrivateFontFaces(Win(a_), "Noto Sans CJK SC", "Pelrin Test A"));
  platform::PrivateFontCollection collection;
  ASSERT_EQ(collection.AddFontFile(Win(a_)), platform::GpStatus::Ok);
  const std::vector<std::string>& families = collection.Families();
  // Only the renamed family appears under its new name; the collection's other families, such as
  // the JP one, keep their own names.
  EXPECT_EQ(std::count(families.begin(), families.end(), "Pelrin Test A"), 1);
  EXPECT_EQ(std::count(families.begin(), families.end(), "Noto Sans CJK SC"), 0);
  EXPECT_EQ(std::count(families.begin(), families.end(), "Noto Sans CJK JP"), 1);
  EXPECT_EQ(collection.GetFamilyCount(), static_cast<int>(families.size()));
  // Only registering makes a file usable for text.
  EXPECT_EQ(FileOfFamily("Pelrin Test A"), "");
}

TEST(UniquePrivateFolder, IsNewOwnerOnlyAndUnguessable) {
  test_support::TempDir dir;
  const WString parent = platform::ToWindowsPath(dir.path() / "parent");
  // The parent folder does not exist beforehand and is created by the call itself. Two calls with
  // the same prefix give different folders.
  const auto first = platform::CreateUniquePrivateFolder(parent, u"Fonts_1_");
  const auto second = platform::CreateUniquePrivateFolder(parent, u"Fonts_1_");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const WString& folder : {*first, *second}) {
    const fs::path host = *platform::ToHostPath(folder);
    EXPECT_EQ(host.parent_path(), dir.path() / "parent");
    EXPECT_EQ(host.filename().string().rfind("Fonts_1_", 0), 0u);
    // Each folder name is the prefix followed by six more characters, placed directly under the
    // parent, with mode 0700.
    EXPECT_EQ(host.filename().string().size(), std::string("Fonts_1_").size() + 6);
    struct stat st;
    ASSERT_EQ(lstat(host.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Prefixes that contain either path separator are refused.
  EXPECT_FALSE(platform::CreateUniquePrivateFolder(parent, u"a\\b"));
  EXPECT_FALSE(platform::CreateUniquePrivateFolder(parent, u"a/b"));
}

}  // namespace

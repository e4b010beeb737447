/*
 * Checks how the install, data and component folders come from a chosen folder or a drive letter,
 * and how each component kind maps to a number, a folder name and an application name. Each test
 * passes fixed inputs to the base functions and compares the wide strings they return, so no files
 * or registry are touched.
 */
#include <gtest/gtest.h>

#include "base/component_kind.h"
#include "base/install_layout.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"

// The data directory sits beside the install directory, whether the install
// directory was normalised (start-up) or typed into the window.
TEST(DataDirectoryBeside, ParentJoinedWithPelrinData) {
  struct Case {
    const char16_t* install;
    const char16_t* data;
  } cases[] = {
      {u"E:\\Pelrin", u"E:\\PelrinData"},
      {u"D:\\Games\\Pelrin", u"D:\\Games\\PelrinData"},
      {u"D:\\Games\\Pelrin\\\\", u"D:\\Games\\PelrinData"},
      {u"D:/Games/Pelrin/", u"D:/Games\\PelrinData"},
      {u"\\\\server\\share\\Pelrin", u"\\\\server\\share\\PelrinData"},
      // A drive root typed as the install folder keeps the data on that drive.
      {u"E:\\", u"E:\\PelrinData"},
      {u"e:", u"e:\\PelrinData"},
      {u"E:/", u"E:\\PelrinData"},
  };
  // The install path is converted to UTF-8 only to label a failing case. The "D:/Games/Pelrin/"
  // case shows that the parent keeps its forward slash while the joined part is added after a
  // backslash.
  for (const Case& c : cases) EXPECT_EQ(base::DataDirectoryBeside(c.install), c.data) << WideToUtf8(c.install);
}

TEST(InstallLayout, DefaultOfADriveLiesUnderProgramFiles) {
  // A drive letter alone gives all three folders. The component folder is the data folder with
  // "Component" added.
  const base::InstallLayout layout = base::DefaultInstallLayout(u'D');
  EXPECT_EQ(layout.install_dir, u"D:\\Program Files\\Velmora\\Pelrin");
  EXPECT_EQ(layout.data_dir, u"D:\\Program Files\\Velmora\\PelrinData");
  EXPECT_EQ(layout.component_dir, u"D:\\Program Files\\Velmora\\PelrinData\\Component");
}

TEST(InstallLayout, BesideAChosenFolderKeepsTheFolderAsItIs) {
  // The trailing backslash stays in install_dir, yet the data folder is still a sibling of the
  // install folder and not a child of it.
  const base::InstallLayout layout = base::InstallLayoutBeside(u"E:\\Tools\\Pelrin\\");
  EXPECT_EQ(layout.install_dir, u"E:\\Tools\\Pelrin\\");
  EXPECT_EQ(layout.data_dir, u"E:\\Tools\\PelrinData");
  EXPECT_EQ(layout.component_dir, u"E:\\Tools\\PelrinData\\Component");
}

TEST(InstallLayout, ComponentFolderOfAKindFollowsTheKindTable) {
  EXPECT_EQ(base::ComponentDirIn(u"C:\\P", ComponentKind::kProduct), u"C:\\P\\Application");
  EXPECT_EQ(base::ComponentDirIn(u"C:\\P", ComponentKind::kHybridCloudRuntime), u"C:\\P\\ZOVEdozad");
  // For 9, which names no kind in the table test below, the result is the base joined with an
  // empty folder name, so it ends in a backslash.
  EXPECT_EQ(base::ComponentDirIn(u"C:\\P", 9), u"C:\\P\\");
}

// Each named kind has the number the backend and the product's other
// programs use for it, and that number's row of the kind table.
TEST(ComponentKind, NamesTheRowsOfTheKindTable) {
  struct Row {
    ComponentKind kind;
    ComponentType number;
    const char16_t* app_name;
  } rows[] = {
      {ComponentKind::kBase, 0, u"Other"},
      {ComponentKind::kProduct, 1, u"Pelrin"},
      {ComponentKind::kEngineBox, 2, u"KivoralBox"},
      {ComponentKind::kImage, 3, u"Image"},
      {ComponentKind::kRovixRuntime, 4, u"RovixRuntime"},
      {ComponentKind::kOlmGamer, 5, u"OlmGamer"},
      {ComponentKind::kPyxoApplet, 6, u"PyxoApplet"},
      {ComponentKind::kHybridCloudRuntime, 7, u"HybridCloudRuntime"},
      {ComponentKind::kOztEngine, 12, u"OztEngine"},
      {ComponentKind::kKnowledgebase, 13, u"Knowledgebase"},
      {ComponentKind::kSkyvane, 14, u"Skyvane"},
      {ComponentKind::kKivoralClaw, 15, u"KivoralClaw"},
      {ComponentKind::kPelrinAgent, 16, u"PelrinAgent"},
      {ComponentKind::kDocPreview, 17, u"DocPreview"},
      {ComponentKind::kProductAlias, 100, u"Pelrin"},
      {ComponentKind::kRizurEve, 200, u"RizurEve"},
      {ComponentKind::kAiBemmo, 201, u"AiBemmo"},
  };
  for (const Row& row : rows) {
    // The cast checks the enum's underlying number. AppName then reads that kind's row, so
    // kProduct and kProductAlias both give "Pelrin" although their numbers differ.
    EXPECT_EQ(static_cast<ComponentType>(row.kind), row.number);
    EXPECT_EQ(MultiInst::AppName(row.kind), row.app_name) << row.number;
  }
}

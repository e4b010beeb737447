#include "base/install_layout.h"

#include "base/install_paths.h"
#include "base/multi_inst.h"

namespace base {
namespace {

constexpr char16_t kProgramFilesOnDrive[] = u":\\Program Files\\";
// A drive root "E:\" keeps its separator when it is a parent.
constexpr size_t kDriveRootChars = 3;

bool IsSeparator(WChar c) { return c == u'\\' || c == u'/'; }

// "E:" with nothing after the colon.
bool IsBareDrive(WStringView dir) {
  const bool letter = dir.size() == 2 && ((dir[0] >= u'A' && dir[0] <= u'Z') || (dir[0] >= u'a' && dir[0] <= u'z'));
  return letter && dir[1] == u':';
}

WString DefaultFolder(WChar letter, WStringView last_name) {
  WString path(1, letter);
  path += kProgramFilesOnDrive;
  path += kMakerFolderName;
  path += u'\\';
  path += last_name;
  return path;
}

}  // namespace

InstallLayout DefaultInstallLayout(WChar letter) {
  InstallLayout layout;
  layout.install_dir = DefaultFolder(letter, kInstallFolderName);
  layout.data_dir = DefaultFolder(letter, kDataFolderName);
  layout.component_dir = JoinPath(layout.data_dir, kComponentFolderName);
  return layout;
}

InstallLayout InstallLayoutBeside(WStringView install_dir) {
  InstallLayout layout;
  layout.install_dir = WString(install_dir);
  layout.data_dir = DataDirectoryBeside(install_dir);
  layout.component_dir = JoinPath(layout.data_dir, kComponentFolderName);
  return layout;
}

WString DataDirectoryBeside(WStringView install_dir) {
  WStringView dir = install_dir;
  while (!dir.empty() && IsSeparator(dir.back())) dir.remove_suffix(1);
  const size_t last = dir.find_last_of(u"\\/");
  WStringView parent = last == WStringView::npos ? WStringView() : dir.substr(0, last + 1);
  // A drive root ("E:\") has no parent: the data folder goes on that root,
  // never on a rootless "\PelrinData" that would land on whichever drive is
  // current.
  if (IsBareDrive(dir)) return WString(dir) + u"\\" + WString(kDataFolderName);
  while (parent.size() > kDriveRootChars && IsSeparator(parent.back())) parent.remove_suffix(1);
  return JoinPath(parent, kDataFolderName);
}

WString ComponentDirIn(WStringView install_dir, ComponentType kind) {
  return WString(install_dir) + u"\\" + MultiInst::DirName(kind);
}

}  // namespace base

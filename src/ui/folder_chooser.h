#pragma once
// The desktop's folder chooser, in place of the shell's folder dialog
// (SHBrowseForFolderW with SHGetPathFromIDListW). A chooser asks the user for
// a host folder; BrowseForFolder shows it for a window, modal to that window,
// and turns the answer into the environment's Windows path.
//
// The one desktop implementation asks the XDG desktop portal's file chooser
// on the session bus and, where no portal answers, zenity or kdialog when one
// of them is on the search path. Tests install a scripted chooser of their
// own behind the same interface (SetFolderChooser).
//
// Threads: ChooseFolder blocks its caller until the user answered, so
// BrowseForFolder runs it on a thread of its own while the window's thread
// keeps serving its windows. SetFolderChooser and GetFolderChooser may run on
// any thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/wide.h"

namespace ui {

class WindowImplBase;

class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // The host folder the user chose; nothing when the user cancelled or no
  // chooser could be shown.
  [[nodiscard]] virtual std::optional<std::filesystem::path> ChooseFolder(const std::string& title) = 0;
};

// The portal, else zenity, else kdialog; answers nothing when none is there.
[[nodiscard]] std::unique_ptr<FolderChooser> MakeDesktopFolderChooser();

// The chooser BrowseForFolder uses from now on; null goes back to the
// desktop's.
void SetFolderChooser(std::shared_ptr<FolderChooser> chooser);
[[nodiscard]] std::shared_ptr<FolderChooser> GetFolderChooser();

// Asks for a folder while `owner` (may be null) is disabled, as a modal
// dialog disables its owner; the window thread's windows stay served. The
// chosen folder as a Windows path of the environment; nothing when nothing
// was chosen. Window thread of `owner`.
[[nodiscard]] std::optional<WString> BrowseForFolder(WindowImplBase* owner, const std::string& title);

}  // namespace ui

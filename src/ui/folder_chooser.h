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
// The dialog is shown for its window's X window (the portal's parent
// "x11:<XID in hex>", zenity's --attach=<XID>, kdialog's --attach <XID>). Not
// every program makes its dialog a dialog of that window (zenity's folder
// selection leaves WM_TRANSIENT_FOR unset), so a dialog program's windows are
// also noted with the display (NoteOtherProgramsDialog: found by the process
// that shows them, made dialogs of the window where they are not): the window
// manager keeps the dialog above the window, and the kit hands it the focus
// whenever the disabled window would take it (display.h). A window without an
// X window (headless) names no parent.
//
// Threads: ChooseFolder blocks its caller until the user answered or the
// question was stopped, so BrowseForFolder runs it on a thread of its own
// while the window's thread keeps serving its windows. SetFolderChooser and
// GetFolderChooser may run on any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "platform/wide.h"

namespace ui {

class WindowImplBase;

// What a question for a folder came to.
struct FolderChoice {
  // False when there was no dialog to ask the user with: no portal answered
  // and neither zenity nor kdialog is on the search path (or could be
  // started). The user saw nothing then.
  bool asked = true;
  // The host folder the user chose; nothing when the user cancelled, the
  // dialog failed, or the question was stopped.
  std::optional<std::filesystem::path> folder;
};

class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // Asks the user for a host folder. `parent_window` is the X window the
  // dialog is shown for (0: none). A cancel of `stop` ends the dialog and
  // returns soon after: the dialog program's process group is killed (its
  // end waited for a bounded time), the portal's request closed
  // (Request.Close). A dialog program's end by the user's cancel (1, with
  // no message that it could not reach its display, or after a window of it
  // was shown for `parent_window`) is logged as a cancel; any other end but
  // 0 is a failure, logged with the code and the end of what it wrote to
  // its error output.
  [[nodiscard]] virtual FolderChoice ChooseFolder(const std::string& title, std::uint64_t parent_window,
                                                  const base::CancellationToken& stop) = 0;
};

// The portal, else zenity, else kdialog; answers nothing when none is there.
[[nodiscard]] std::unique_ptr<FolderChooser> MakeDesktopFolderChooser();

// The chooser BrowseForFolder uses from now on; null goes back to the
// desktop's.
void SetFolderChooser(std::shared_ptr<FolderChooser> chooser);
[[nodiscard]] std::shared_ptr<FolderChooser> GetFolderChooser();

// Asks for a folder while `owner` (may be null) is disabled, as a modal
// dialog disables its owner; the window thread's windows stay served. The
// dialog is shown for the owner's X window. The end of the window ends the
// question and its dialog: the owner gone (its quit), the session of the
// thread's inbox ended (Inbox::EndSession, a stop of the program), or the
// display lost; nothing is answered then, and the owner is not enabled again
// if it is gone. Window thread of `owner`.
struct BrowseAnswer {
  // False when no folder dialog exists on this desktop (FolderChoice::asked):
  // the caller tells the user so.
  bool asked = true;
  // The chosen folder as a Windows path of the environment; nothing when
  // nothing was chosen.
  std::optional<WString> folder;
};
[[nodiscard]] BrowseAnswer BrowseForFolder(WindowImplBase* owner, const std::string& title);

}  // namespace ui

#pragma once
// Where one install puts the product, as one value: the install folder, the
// data folder and the folder of the downloaded archives, and the names every
// one of them is built from. Start-up makes the default layout of the chosen
// drive; the window makes the layout of the folder the user chose; the
// engine reads the layout it is handed and builds only the per-component
// folders below it.
//
// Plain values and text operations on Windows paths; nothing touches the
// disk. Stateless; any thread.
#include "base/component_kind.h"
#include "platform/wide.h"

namespace base {

// The folder names of the layout, and the product's temporary folder, each
// defined here only.
inline constexpr char16_t kMakerFolderName[] = u"Velmora";
inline constexpr char16_t kInstallFolderName[] = u"Pelrin";
inline constexpr char16_t kDataFolderName[] = u"PelrinData";
inline constexpr char16_t kComponentFolderName[] = u"Component";
// The product's folder below the maker's in the temporary folder,
// <temp>\Velmora\Pelrin: the logs, the installer's resources, crash files.
inline constexpr char16_t kProductTempFolderName[] = u"Pelrin";

struct InstallLayout {
  // The product's install folder; the component kinds' folders lie below it
  // (ComponentDirIn).
  WString install_dir;
  // The data folder; each component is extracted into
  // <data_dir>\Component\<name>.
  WString data_dir;
  // Where the component archives "<name>.7z" are downloaded: the data
  // folder's "Component" folder unless the command line moved it.
  WString component_dir;
};

// On drive `letter`: <letter>:\Program Files\Velmora\Pelrin, the data folder
// <letter>:\Program Files\Velmora\PelrinData and its "Component" folder.
[[nodiscard]] InstallLayout DefaultInstallLayout(WChar letter);

// The layout of a chosen install folder: the data folder beside it
// (DataDirectoryBeside) and that folder's "Component" folder.
[[nodiscard]] InstallLayout InstallLayoutBeside(WStringView install_dir);

// The parent of the install folder joined with "PelrinData". Trailing
// separators of the install folder are ignored and both '\' and '/' count
// as separators, since a typed folder need not be normalised: D:\Games\Pelrin
// and D:/Games/Pelrin/ give D:\Games\PelrinData and D:/Games\PelrinData.
[[nodiscard]] WString DataDirectoryBeside(WStringView install_dir);

// The folder of a component kind below an install folder: the install
// folder, a backslash and the kind's folder name (MultiInst::DirName),
// joined as plain text (a kind without a folder name gives a trailing
// backslash).
[[nodiscard]] WString ComponentDirIn(WStringView install_dir, ComponentType kind);

}  // namespace base

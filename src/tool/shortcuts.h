#pragma once
// The product's shell shortcuts: one on the current user's desktop and one
// in the common Programs folder of the start menu, both starting the
// product's launcher and carrying the application user model id
// "Velmora.Pelrin". A shortcut never replaces a foreign shortcut of the same
// name: it takes a free numbered name beside it.
//
// Callers run on a thread that joined a COM apartment (platform/com.h);
// without one no shortcut can be made. Nothing here logs or reports; the
// results say what happened. No state besides the shortcut name table, built
// once and only read after.
#include <string>

#include "platform/wide.h"

namespace tool {

// The description of one shortcut.
struct ShortcutSpec {
  WString target_path;
  // A bare file name for the Place operations, a full path for CreateShortcut.
  WString link_path;
  WString arguments;          // not set on the link when empty
  WString description;        // always set
  WString icon_location;      // not set when empty
  WString app_user_model_id;  // not set when empty
};

inline constexpr char16_t kShortcutAppUserModelId[] = u"Velmora.Pelrin";
inline constexpr char16_t kDesktopLinkMark[] = u"vavid.sdk.desktop_link.mark";

// The desktop shortcut (from = 2); LastLnk is written first, whatever
// follows; the mark is set only when the shortcut was saved.
void CreateDesktopLink();
// The start-menu shortcut "Pelrin.lnk" (from = 4); true when it was saved.
[[nodiscard]] bool CreateStartMenuLink();
// The desktop shortcut's name without extension, by the stored client type.
[[nodiscard]] WString GetShortcutName();
// HKCU <env key>\Values "LastLnk" = name; the result is ignored.
void SaveLastLnk(WStringView name);
// Resolve the folder, keep clear of a foreign shortcut, create the link:
// true when it was saved.
[[nodiscard]] bool PlaceDesktopShortcut(ShortcutSpec spec);
[[nodiscard]] bool PlaceStartMenuShortcut(ShortcutSpec spec);
// False only when the file reads as a shortcut whose target contains
// neither "PelrinLauncher.exe" nor "Pelrin.exe" (case-sensitively).
[[nodiscard]] bool IsShortcutToProduct(WStringView link_path);
// The first "<stem>（n）<ext>" beside `link_path` (n = 2 to 99) where
// nothing exists, else the "（100）" one untested; empty for an empty path.
[[nodiscard]] WString FreeNumberedName(WStringView link_path);
// Writes the link at spec.link_path: true when the save succeeded.
[[nodiscard]] bool CreateShortcut(const ShortcutSpec& spec);

}  // namespace tool

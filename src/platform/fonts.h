#pragma once
// Fonts of this process: the GDI and GDI+ font calls the installer makes,
// on fontconfig. The environment has no font list shared between programs,
// so a font added here is private to the process (FR_PRIVATE is the only
// mode): its file joins the application fonts of fontconfig's current
// configuration, which every text renderer of the process (pango, through
// fontconfig) searches together with the system's fonts. Other processes,
// fc-match among them, never see it.
//
// A font file names its faces itself. The fonts the program embeds come
// from a font package under their maker's names, so a file can be given the
// family name that the program's layouts ask for (NamePrivateFontFaces,
// before the file is added); the name holds in this process only.
//
// Threads: every call may run on any thread; one lock serialises them, since
// fontconfig's current configuration belongs to the whole process.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wide.h"

namespace platform {

inline constexpr std::uint32_t FR_PRIVATE = 0x10;

// From now on, faces of the font file `path` (a Windows path) whose family
// is `source_family` are known in this process by `family` alone once the
// file is added; the file's other faces, and other files, keep their names.
// False when the rule could not be set.
[[nodiscard]] bool NamePrivateFontFaces(WStringView path, std::string_view source_family, std::string_view family);

// AddFontResourceExW with FR_PRIVATE: the number of faces of the file that
// this process can now use; 0 with the last error set on failure
// (ERROR_INVALID_PARAMETER without FR_PRIVATE, ERROR_FILE_NOT_FOUND for no
// such file, ERROR_INVALID_DATA for a file that holds no font). A file added
// again is counted again and gives the same number.
int AddFontResourceExW(WStringView path, std::uint32_t flags);

// RemoveFontResourceExW: undoes one AddFontResourceExW of the file; its
// faces go when the last one is undone. False with ERROR_FILE_NOT_FOUND when
// the file was not added.
bool RemoveFontResourceExW(WStringView path, std::uint32_t flags);

// The family that the process's font lookup chooses for a request of the
// face `face` at normal weight, as CreateFontW followed by GetTextFaceW
// tells it; empty when the machine has no font at all.
[[nodiscard]] std::string ChosenFontFace(std::string_view face);

// GDI+'s InstalledFontCollection: the family names of the fonts installed on
// the machine, without the process's private ones; each name once.
[[nodiscard]] std::vector<std::string> InstalledFontFamilies();

// The GDI+ status values of the font calls.
enum class GpStatus : int {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  FileNotFound = 10,
};

// GDI+'s PrivateFontCollection: the families of the font files added to it,
// as this process names them (NamePrivateFontFaces applies). Adding a file
// here does not make it usable for text; AddFontResourceExW does.
// Owns its family list; one thread at a time.
class PrivateFontCollection {
 public:
  [[nodiscard]] GpStatus AddFontFile(WStringView path);
  [[nodiscard]] int GetFamilyCount() const { return static_cast<int>(families_.size()); }
  // Sorted, each name once.
  [[nodiscard]] const std::vector<std::string>& Families() const { return families_; }

 private:
  std::vector<std::string> families_;
};

// GdiplusStartup / GdiplusShutdown: nothing needs starting in this
// environment; the token, never 0 after Ok, pairs the two calls.
[[nodiscard]] GpStatus GdiplusStartup(std::uintptr_t* token);
void GdiplusShutdown(std::uintptr_t token);

}  // namespace platform

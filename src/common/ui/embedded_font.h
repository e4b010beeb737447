#pragma once
// The installer's embedded fonts: three font files carried as program
// resources, written into a per-process temporary folder at start-up and
// made usable by this process only, then taken back at shut-down.
//
// Load and unload run on the start-up thread, before the first window and
// after the last. Every failure is logged ("embedded_font: ...") and
// skipped: a font that cannot be written or registered is left out, and the
// windows fall back to the system's choice of font.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/fonts.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "platform/wide.h"

namespace ui {

// One embedded font: its resource and the file name it is written under.
// The fonts come from a font package under their maker's names, so a row
// also says which family of the file it stands for (`source_family`) and
// the family the layouts know it by (`family`); null source_family leaves
// the file's names as they are.
struct EmbeddedFontSpec {
  platform::LPCWSTR resource_id;
  platform::LPCWSTR resource_type;
  const WChar* file_name;
  const char* source_family;
  const char* family;
};

// The loader's argument. `verify_face` (may be null) is the face whose
// visibility is logged; `folder_prefix` (may be null: "PelrinEmbeddedFonts")
// starts the temporary folder's name.
struct EmbeddedFontSet {
  const EmbeddedFontSpec* specs = nullptr;
  std::size_t count = 0;
  const WChar* verify_face = nullptr;
  const WChar* folder_prefix = nullptr;
};

// What the loader made; kept by start-up until shut-down.
struct EmbeddedFonts {
  WString folder;                          // the per-process folder; empty when it could not be made
  std::vector<WString> written_files;      // every font file written to disk
  std::vector<WString> registered_files;   // files the process's font list accepted
  std::unique_ptr<platform::PrivateFontCollection> private_collection;  // also published, see below
  std::uintptr_t gdiplus_token = 0;        // 0 when GDI+ start-up failed
};

// The installer's table, in the order of writing, registering and logging:
// 110 "PelrinSansSC-Regular.ttf", 112 "PelrinSansSC-Medium.ttf", 111
// "PelrinSansSC-Bold.ttf" (type "CUSTOM"). The faces are known as
// "PelrinSansSC" (Regular, and Bold with bold set) and "PelrinSansSC Medium".
inline constexpr const char* kSkinFamily = "PelrinSansSC";
inline constexpr const char* kSkinMediumFamily = "PelrinSansSC Medium";
inline constexpr const WChar* kInstallerFontFolderPrefix = u"PelrinInstallerFonts";
inline constexpr const WChar* kDefaultFontFolderPrefix = u"PelrinEmbeddedFonts";
[[nodiscard]] EmbeddedFontSet InstallerFontSet();

// Null for a null module. Otherwise the record, whatever failed on the way
// (see the file comment); its collection is published (EmbeddedFontCollection).
[[nodiscard]] std::unique_ptr<EmbeddedFonts> LoadEmbeddedFonts(platform::HMODULE module, const EmbeddedFontSet& set);

// Unregisters the fonts, drops the collection (and its publication, when it
// still names it), removes the written files and then the folder when it is
// empty, and frees the record. Null does nothing.
void UnloadEmbeddedFonts(std::unique_ptr<EmbeddedFonts> fonts);

// Makes the folder "<prefix or PelrinEmbeddedFonts>_<process id>_<6 random
// characters>" in the user's temporary folder, owner-only and made in one
// step, so no other user can predict it or put files into it. Its path, or
// empty when it could not be made.
[[nodiscard]] WString MakeFontTempFolder(const WChar* prefix);

// Writes the row's resource into `folder` and registers it for the process
// (and adds it to the collection). True when the process's font list
// accepted it.
bool InstallOneFont(platform::HMODULE module, const EmbeddedFontSpec& spec, WStringView folder, EmbeddedFonts& fonts);

// Writes the resource to `path` (owner-only, replacing a file that is
// there, never following a link there). True when every byte was written.
[[nodiscard]] bool WriteResourceToFile(platform::HMODULE module, platform::LPCWSTR id, platform::LPCWSTR type,
                                       WStringView path);

// Logs which face a request of `face` gets, whether the machine's installed
// fonts know it, and how many families the collection holds. Null or empty
// face: nothing.
void VerifyFaceVisible(const EmbeddedFonts* fonts, const WChar* face);

// The collection of the loaded fonts for the UI kit, or null (process-wide;
// any thread may read it).
[[nodiscard]] platform::PrivateFontCollection* EmbeddedFontCollection();

}  // namespace ui

#pragma once
// The installer's embedded fonts: three font files carried as program
// resources, written into a per-process temporary folder at start-up and
// made usable by this process only, then taken back at shut-down.
//
// Load and unload run on the start-up thread, before the first window and
// after the last. Every failure is logged ("embedded_font: ...") and
// skipped: a font that cannot be written or registered is left out, and the
// windows fall back to the system's choice of font.
//
// The fonts are written and registered on a worker of the record's own
// (fontconfig reads a whole font file in one call, seconds for each of
// these on a busy machine), which the loading thread waits for, or for the
// run's stop. A stop gives the load up at once: the worker ends after the
// font call under way and loads no further font; until it has ended it
// owns the record's lists, and nothing may draw text (WaitForFontLoad).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/cancellation.h"
#include "base/task_runner.h"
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

// What the loader made; kept by start-up until shut-down. The lists and the
// collection are the loader worker's until it has ended (WaitForFontLoad).
struct EmbeddedFonts {
  EmbeddedFonts() = default;
  EmbeddedFonts(const EmbeddedFonts&) = delete;
  EmbeddedFonts& operator=(const EmbeddedFonts&) = delete;
  ~EmbeddedFonts();  // WaitForFontLoad no longer sees its loader

  WString folder;                          // the per-process folder; empty when it could not be made
  std::vector<WString> written_files;      // every font file written to disk
  std::vector<WString> registered_files;   // files the process's font list accepted
  std::unique_ptr<platform::PrivateFontCollection> private_collection;  // also published, see below
  std::uintptr_t gdiplus_token = 0;        // 0 when GDI+ start-up failed
  base::TaskRunner loader{1};              // writes and registers the fonts
};

// The longest the loading thread waits for the fonts without a stop, and
// the longest a wait for a given-up load (the font call under way) lasts.
// Far more than a busy machine takes for all of them.
inline constexpr std::chrono::milliseconds kFontLoadLimitMs{300'000};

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
// Returns once every font was loaded, or at once when `stop` is cancelled
// before (logged as "embedded_font: stopped ..."): the fonts not loaded by
// then are left out. A load that takes longer than kFontLoadLimitMs is
// given up as a stop gives it up, and waited for (WaitForFontLoad).
[[nodiscard]] std::unique_ptr<EmbeddedFonts> LoadEmbeddedFonts(
    platform::HMODULE module, const EmbeddedFontSet& set, const base::CancellationToken& stop = base::CancellationToken());

// Waits until no font load of a record that still lives is under way (one
// a stop gave up ends after the font call in progress), at most `limit`.
// True when none is. The loading thread, before it draws text again after
// LoadEmbeddedFonts returned on a stop: fontconfig's font list must not
// change under a text lookup.
[[nodiscard]] bool WaitForFontLoad(std::chrono::milliseconds limit = kFontLoadLimitMs);

// Waits for a given-up load (WaitForFontLoad), then unregisters the fonts,
// drops the collection (and its publication, when it still names it),
// removes the written files and then the folder when it is empty, and frees
// the record. Null does nothing. A load still under way after the wait
// (a font call stuck for kFontLoadLimitMs) keeps the record: it is logged
// and left as it is rather than freed under the worker.
void UnloadEmbeddedFonts(std::unique_ptr<EmbeddedFonts> fonts);

// Tests only: runs on the loader worker before each font is written, with
// the font's row; empty: nothing. Set before LoadEmbeddedFonts, cleared
// after the record was unloaded.
void SetBeforeFontLoadForTesting(std::function<void(const EmbeddedFontSpec&)> hook);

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

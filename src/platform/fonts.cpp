#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/win_error.h"
#include "platform/xml_text.h"

// fontconfig 2.14 loses a few hundred bytes while it parses the machine's
// configuration (FcInitLoadConfigAndFonts), once per process. Its library
// has no frame pointers, so the report cannot be narrowed to that call.
// libdbus keeps its session-bus connection data until dbus_shutdown, which
// SDL (the display, through the session bus) leaves uncalled at exit.
// SDL, libX11 and libXext: a call into them that the UI kit leaves when the
// display's connection breaks inside it (ui/display.cpp's escape) leaves
// what it was making unreferenced, and a lost display is left as a whole
// for the process's end. Their libraries have no frame pointers either, so
// the reports name only the library.
// Weak: a test program that draws text brings a longer list of its own
// (tests/ui/test_skin.cpp), which then replaces this one.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libSDL2\nleak:libX11.so\nleak:libXext.so\n";
}
#endif

namespace platform {
namespace {

std::mutex& FontMutex() {
  static std::mutex mu;
  return mu;
}

// Files added by AddFontResourceExW (host paths) and how often each was.
struct AddedFont {
  int faces = 0;
  int count = 0;
};
std::map<std::string, AddedFont>& AddedFonts() {
  static std::map<std::string, AddedFont> fonts;
  return fonts;
}

FcConfig* CurrentConfig() { return FcConfigGetCurrent(); }

int ApplicationFontCount(FcConfig* config) {
  const FcFontSet* set = FcConfigGetFonts(config, FcSetApplication);
  return set ? set->nfont : 0;
}


std::string FirstFamily(FcPattern* pattern) {
  FcChar8* family = nullptr;
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) return {};
  return reinterpret_cast<const char*>(family);
}

}  // namespace

bool NamePrivateFontFaces(WStringView path, std::string_view source_family, std::string_view family) {
  const auto host = ToHostPath(path);
  if (!host) return false;
  // A rule of the scan phase: fontconfig applies it to each face when the
  // file is read, so every lookup afterwards sees the new name only.
  const std::string rules =
      "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\"><fontconfig>"
      "<match target=\"scan\">"
      "<test name=\"file\" compare=\"eq\"><string>" + EscapeXmlText(host->string()) + "</string></test>"
      "<test name=\"family\" compare=\"eq\"><string>" + EscapeXmlText(source_family) + "</string></test>"
      "<edit name=\"family\" mode=\"assign_replace\" binding=\"strong\"><string>" + EscapeXmlText(family) +
      "</string></edit>"
      "<edit name=\"familylang\" mode=\"assign_replace\"><string>en</string></edit>"
      "</match></fontconfig>";
  std::lock_guard lock(FontMutex());
  return FcConfigParseAndLoadFromMemory(CurrentConfig(), reinterpret_cast<const FcChar8*>(rules.c_str()), FcTrue) ==
         FcTrue;
}

int AddFontResourceExW(WStringView path, std::uint32_t flags) {
  if ((flags & FR_PRIVATE) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto host = ToHostPath(path);
  struct stat st;
  if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::lock_guard lock(FontMutex());
  auto& added = AddedFonts();
  if (auto it = added.find(host->string()); it != added.end()) {
    ++it->second.count;
    return it->second.faces;
  }
  FcConfig* config = CurrentConfig();
  const int before = ApplicationFontCount(config);
  const bool ok = FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(host->c_str())) == FcTrue;
  const int faces = ApplicationFontCount(config) - before;
  if (!ok || faces <= 0) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  added[host->string()] = AddedFont{faces, 1};
  return faces;
}

bool RemoveFontResourceExW(WStringView path, std::uint32_t flags) {
  const auto host = ToHostPath(path);
  std::lock_guard lock(FontMutex());
  auto& added = AddedFonts();
  auto it = host && (flags & FR_PRIVATE) ? added.find(host->string()) : added.end();
  if (it == added.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (--it->second.count > 0) return true;
  added.erase(it);
  // fontconfig drops application fonts only all at once: the others are
  // read again.
  FcConfig* config = CurrentConfig();
  FcConfigAppFontClear(config);
  for (const auto& [file, font] : added) {
    FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()));
  }
  return true;
}

std::string ChosenFontFace(std::string_view face) {
  std::lock_guard lock(FontMutex());
  FcConfig* config = CurrentConfig();
  FcPattern* pattern = FcPatternCreate();
  const std::string name(face);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  std::string chosen = match ? FirstFamily(match) : std::string();
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return chosen;
}

std::vector<std::string> InstalledFontFamilies() {
  std::lock_guard lock(FontMutex());
  std::set<std::string> names;
  if (const FcFontSet* set = FcConfigGetFonts(CurrentConfig(), FcSetSystem)) {
    for (int i = 0; i < set->nfont; ++i) {
      std::string family = FirstFamily(set->fonts[i]);
      if (!family.empty()) names.insert(std::move(family));
    }
  }
  return {names.begin(), names.end()};
}

GpStatus PrivateFontCollection::AddFontFile(WStringView path) {
  const auto host = ToHostPath(path);
  struct stat st;
  if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return GpStatus::FileNotFound;
  std::lock_guard lock(FontMutex());
  FcConfig* config = CurrentConfig();
  FcFontSet* set = FcFontSetCreate();
  const unsigned int faces =
      FcFreeTypeQueryAll(reinterpret_cast<const FcChar8*>(host->c_str()), -1, nullptr, nullptr, set);
  std::set<std::string> names(families_.begin(), families_.end());
  for (int i = 0; i < set->nfont; ++i) {
    FcConfigSubstitute(config, set->fonts[i], FcMatchScan);
    std::string family = FirstFamily(set->fonts[i]);
    if (!family.empty()) names.insert(std::move(family));
  }
  FcFontSetDestroy(set);
  if (faces == 0) return GpStatus::InvalidParameter;
  families_.assign(names.begin(), names.end());
  return GpStatus::Ok;
}

GpStatus GdiplusStartup(std::uintptr_t* token) {
  static std::atomic<std::uintptr_t> next{1};
  if (token == nullptr) return GpStatus::InvalidParameter;
  *token = next.fetch_add(1);
  return GpStatus::Ok;
}

void GdiplusShutdown(std::uintptr_t) {}

}  // namespace platform

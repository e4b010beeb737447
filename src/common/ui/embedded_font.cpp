#include "common/ui/embedded_font.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/logger.h"
#include "platform/known_folders.h"
#include "platform/last_error.h"
#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "platform/win_error.h"

namespace ui {
namespace {

using platform::HMODULE;
using platform::LPCWSTR;

// Every embedded face is the Simplified Chinese face of its collection.
constexpr const char* kSourceFamily = "Noto Sans CJK SC";

const EmbeddedFontSpec kInstallerFonts[] = {
    {platform::MAKEINTRESOURCEW(110), u"CUSTOM", u"PelrinSansSC-Regular.ttf", kSourceFamily, kSkinFamily},
    {platform::MAKEINTRESOURCEW(112), u"CUSTOM", u"PelrinSansSC-Medium.ttf", kSourceFamily, kSkinMediumFamily},
    {platform::MAKEINTRESOURCEW(111), u"CUSTOM", u"PelrinSansSC-Bold.ttf", kSourceFamily, kSkinFamily},
};

std::atomic<platform::PrivateFontCollection*> g_collection{nullptr};
// The loader of the record that lives now (null: none).
std::atomic<const base::TaskRunner*> g_loader{nullptr};
std::function<void(const EmbeddedFontSpec&)> g_before_font_for_testing;

std::string Utf8(WStringView text) { return platform::ToUtf8(text); }

WString JoinFolder(WStringView folder, WStringView name) {
  WString path(folder);
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += name;
  return path;
}

// Removes what lies at `path` (a file, or an empty folder); links are
// removed, never followed.
void RemovePath(WStringView path) {
  if (const auto host = platform::ToHostPath(path)) {
    std::error_code ec;
    std::filesystem::remove(*host, ec);
  }
}

}  // namespace

EmbeddedFontSet InstallerFontSet() {
  return EmbeddedFontSet{kInstallerFonts, std::size(kInstallerFonts), u"PelrinSansSC", kInstallerFontFolderPrefix};
}

platform::PrivateFontCollection* EmbeddedFontCollection() { return g_collection.load(); }

WString MakeFontTempFolder(const WChar* prefix) {
  // The process id keeps two installers apart, as the folder's name always
  // did; the random tail makes the name unguessable, so nobody can plant a
  // folder or link under it ahead of us.
  WString name(prefix ? prefix : kDefaultFontFolderPrefix);
  name += u'_';
  name += platform::FromUtf8(std::to_string(platform::GetCurrentProcessId()));
  name += u'_';
  return platform::CreateUniquePrivateFolder(platform::GetTempPath(), name).value_or(WString());
}

bool WriteResourceToFile(HMODULE module, LPCWSTR id, LPCWSTR type, WStringView path) {
  std::uint32_t error = 0;
  const platform::HRSRC found = platform::FindResourceW(module, id, type, &error);
  if (found == nullptr) {
    LogFormat("embedded_font: FindResource failed, gle={}")(error);
    return false;
  }
  const platform::HGLOBAL loaded = platform::LoadResource(module, found);
  if (loaded == nullptr) {
    LogFormat("embedded_font: LoadResource failed, gle={}")(platform::ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  const std::uint32_t size = platform::SizeofResource(module, found);
  const void* data = platform::LockResource(loaded);
  if (data == nullptr || size == 0) {
    LogFormat("embedded_font: LockResource invalid, size={}")(size);
    return false;
  }
  const auto host = platform::ToHostPath(path);
  if (host) {
    std::error_code ec;
    std::filesystem::create_directories(host->parent_path(), ec);
  }
  // Owner-only, and a link planted at the path is refused rather than
  // followed.
  const int fd = host ? platform::OpenRegularNoFollow(*host, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
  if (fd < 0) {
    LogFormat("embedded_font: CreateFile failed, gle={}")(host ? platform::WinErrorFromErrno(errno)
                                                               : platform::ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::size_t written = 0;
  bool ok = true;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok || written != size) {
    LogFormat("embedded_font: WriteFile failed, ok={}, written={}/{}")(ok ? 1 : 0, written, size);
    return false;
  }
  return true;
}

bool InstallOneFont(HMODULE module, const EmbeddedFontSpec& spec, WStringView folder, EmbeddedFonts& fonts) {
  const WString path = JoinFolder(folder, spec.file_name);
  if (!WriteResourceToFile(module, spec.resource_id, spec.resource_type, path)) return false;
  fonts.written_files.push_back(path);
  if (spec.source_family != nullptr && spec.family != nullptr &&
      !platform::NamePrivateFontFaces(path, spec.source_family, spec.family)) {
    LogFormat("embedded_font: cannot name the faces of {} '{}'")(Utf8(path), spec.family);
  }
  const int faces = platform::AddFontResourceExW(path, platform::FR_PRIVATE);
  if (faces > 0) {
    LogFormat("embedded_font: AddFontResourceExW ok, faces={}, path={}")(faces, Utf8(path));
    fonts.registered_files.push_back(path);
  } else {
    LogFormat("embedded_font: AddFontResourceExW failed, gle={}, path={}")(platform::GetLastError(), Utf8(path));
  }
  if (fonts.private_collection) {
    const platform::GpStatus status = fonts.private_collection->AddFontFile(path);
    if (status != platform::GpStatus::Ok) {
      LogFormat("embedded_font: Gdiplus AddFontFile failed, status={}")(static_cast<int>(status));
    }
  }
  return faces > 0;
}

void VerifyFaceVisible(const EmbeddedFonts* fonts, const WChar* face) {
  if (face == nullptr || *face == u'\0') return;
  const std::string asked = Utf8(face);
  LogFormat("embedded_font: CreateFont('{}') -> GetTextFace: '{}'")(asked, platform::ChosenFontFace(asked));
  const std::vector<std::string> installed = platform::InstalledFontFamilies();
  bool visible = false;
  for (const std::string& family : installed) {
    if (platform::EqualsNoCase(family, asked)) {
      visible = true;
      break;
    }
  }
  LogFormat("embedded_font: Gdiplus InstalledFontCollection total={}, '{}' visible? {}")(
      installed.size(), asked, visible ? "YES" : "NO");
  if (fonts != nullptr && fonts->private_collection) {
    LogFormat("embedded_font: Gdiplus PrivateFontCollection family count = {}")(
        fonts->private_collection->GetFamilyCount());
  }
}

std::unique_ptr<EmbeddedFonts> LoadEmbeddedFonts(HMODULE module, const EmbeddedFontSet& set,
                                                 const base::CancellationToken& stop) {
  if (module == nullptr) return nullptr;
  auto fonts = std::make_unique<EmbeddedFonts>();
  const platform::GpStatus status = platform::GdiplusStartup(&fonts->gdiplus_token);
  if (status != platform::GpStatus::Ok) {
    LogFormat("embedded_font: GdiplusStartup failed, status={}")(static_cast<int>(status));
    fonts->gdiplus_token = 0;
  }
  fonts->private_collection = std::make_unique<platform::PrivateFontCollection>();
  g_collection.store(fonts->private_collection.get());
  g_loader.store(&fonts->loader);
  fonts->folder = MakeFontTempFolder(set.folder_prefix);
  if (fonts->folder.empty()) LogFormat("embedded_font: cannot create the font folder")();

  // Ended when the worker is done, or by the stop; the worker may outlive
  // this call, so it gets copies of what it reads.
  base::CancellationSource loaded;
  const base::CancellationCallback stopped(stop, [loaded]() mutable { loaded.Cancel(); });
  const std::vector<EmbeddedFontSpec> specs(set.specs, set.specs + set.count);
  const bool posted =
      fonts->loader.Post("embedded fonts", [module, specs, stop, loaded, record = fonts.get()](
                                               const base::CancellationToken& unloading) mutable {
        for (const EmbeddedFontSpec& spec : specs) {
          if (stop.IsCancelled() || unloading.IsCancelled()) break;
          if (g_before_font_for_testing) g_before_font_for_testing(spec);
          if (stop.IsCancelled() || unloading.IsCancelled()) break;
          InstallOneFont(module, spec, record->folder, *record);
        }
        loaded.Cancel();
      });
  if (!posted) LogFormat("embedded_font: the font loader did not start")();
  const bool ended = !posted || loaded.Token().WaitFor(kFontLoadLimitMs);
  if (stop.IsCancelled()) {
    // The font call under way is fontconfig's and cannot be cut short: the
    // worker ends after it, and the fonts not loaded by then are left out.
    fonts->loader.Cancel();
    LogFormat("embedded_font: stopped while the fonts load; the fonts not loaded yet are left out")();
    return fonts;
  }
  if (!ended) {
    fonts->loader.Cancel();
    LogFormat("embedded_font: the fonts took longer than {} ms; the rest left out")(kFontLoadLimitMs.count());
    if (!WaitForFontLoad()) return fonts;
  }
  // Windows tells every top-level window here that the font list changed.
  // No window of this process exists yet, and the fonts are invisible to
  // other processes, so there is nobody to tell.
  VerifyFaceVisible(fonts.get(), set.verify_face);
  return fonts;
}

EmbeddedFonts::~EmbeddedFonts() {
  const base::TaskRunner* own = &loader;
  g_loader.compare_exchange_strong(own, nullptr);
}

bool WaitForFontLoad(std::chrono::milliseconds limit) {
  const base::TaskRunner* loader = g_loader.load();
  return loader == nullptr || loader->WaitIdle(limit);
}

void SetBeforeFontLoadForTesting(std::function<void(const EmbeddedFontSpec&)> hook) {
  g_before_font_for_testing = std::move(hook);
}

void UnloadEmbeddedFonts(std::unique_ptr<EmbeddedFonts> fonts) {
  if (!fonts) return;
  fonts->loader.Cancel();
  if (!fonts->loader.WaitIdle(kFontLoadLimitMs)) {
    // Freeing the record would pull it from under the worker.
    LogFormat("embedded_font: a font load still runs after {} ms; the fonts stay loaded")(kFontLoadLimitMs.count());
    (void)fonts.release();
    return;
  }
  for (const WString& path : fonts->registered_files) {
    platform::RemoveFontResourceExW(path, platform::FR_PRIVATE);
  }
  fonts->registered_files.clear();
  platform::PrivateFontCollection* expected = fonts->private_collection.get();
  g_collection.compare_exchange_strong(expected, nullptr);
  fonts->private_collection.reset();
  if (fonts->gdiplus_token != 0) {
    platform::GdiplusShutdown(fonts->gdiplus_token);
    fonts->gdiplus_token = 0;
  }
  for (const WString& path : fonts->written_files) RemovePath(path);
  // The folder goes even when no font could be written into it; a file that
  // could not be removed keeps it (only an empty folder is removed).
  if (!fonts->folder.empty()) RemovePath(fonts->folder);
}

}  // namespace ui

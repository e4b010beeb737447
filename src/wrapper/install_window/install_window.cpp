// Creation, placement and carousel of the installer window.
#include "wrapper/install_window/install_window.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "base/install_paths.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/version.h"
#include "global_config/global_config.h"
#include "impl/task_settings.h"
#include "platform/display.h"
#include "platform/file_ops.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/win_error.h"
#include "tool/screen_dpi.h"
#include "tool/self_update.h"
#include "ui/display.h"
#include "ui/image_cache.h"
#include "ui/window_icon.h"
#include "web_client/curl_request.h"
#include "web_client/winhttp_client.h"

namespace wrapper {
namespace {

constexpr int kRemoveFolderAttempts = 10;
// The icon group of the program's own icon.
constexpr std::uint16_t kAppIconGroupId = 101;
constexpr int kIconSizeStep = 16;
constexpr double kAppInstallProgressFactor = 0.18;
constexpr double kFullProgressFactor = 1.0;
constexpr char kDefaultCarouselName[] = "Pelrin";
constexpr char16_t kRunActionText[] = u"运行";

// Removes `folder` with everything inside; links inside are removed
// themselves, never followed. Retries what another process may still hold.
void RemoveCarouselFolder(const std::filesystem::path& folder) {
  for (int attempt = 1; attempt <= kRemoveFolderAttempts; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!ec) return;
    const platform::WinError error = platform::WinErrorFromErrno(ec.value());
    LogFormat("remove carousel folder failed. attempt {} error {}")(attempt, error);
    if (error != platform::ERROR_DIR_NOT_EMPTY && error != platform::ERROR_ACCESS_DENIED) return;
  }
}

bool Succeeded(const HttpResult& result) { return result.http_code < 400 && result.error_code == 0; }

// Downloaded means: the transfer worked and the kit can draw the file.
bool DownloadedImage(const HttpResult& result, const WString& path) {
  return Succeeded(result) && ui::ImageFileDecodes(platform::ToUtf8(path));
}

void DownloadCarouselImage(CarouselImage& item, const WString& local_path, const base::CancellationToken& cancel) {
  std::error_code ec;
  const auto host = platform::ToHostPath(local_path);
  if (host) std::filesystem::remove(*host, ec);
  // No total limit: the network limits end a transfer that stalls, the
  // cancel one that the window's release or the shut-down no longer wants.
  const HttpResult first = web_client::curl::DownloadToFile(item.url, local_path, 0, cancel, kMaxImageBytes);
  bool ok = DownloadedImage(first, local_path);
  if (!ok && !cancel.IsCancelled() && !web_client::curl::RefusedForSize(first)) {
    ok = DownloadedImage(web_client::WinHttpGet(item.url, local_path, {}, std::nullopt, cancel, kMaxImageBytes),
                         local_path);
  }
  ok = ok && !cancel.IsCancelled();
  const bool exists = platform::GetFileAttributes(local_path) != platform::INVALID_FILE_ATTRIBUTES;
  if (!ok && exists && host) std::filesystem::remove(*host, ec);  // never shown: no PNG
  LogFormat("carousel image {} ready {}")(platform::ToUtf8(local_path), ok && exists);
  if (ok && exists) item.ready = true;  // after local_path, which the window then reads
}

}  // namespace

std::shared_ptr<InstallWindow> InstallWindow::Create() {
  std::shared_ptr<InstallWindow> window = std::make_shared<InstallWindow>();
  impl::IInstallNotify::InitIpc(window, window->control_settings);
  return window;
}

InstallWindow::InstallWindow() : InstallUI(impl::ReadControlSettings()) {
  if (!g_global_config->carousel.empty()) {
    // It writes only GlobalConfig::carousel, which outlives every window;
    // the window's release and the program's shut-down cancel it.
    carousel_fetch = StartWindowFetch("carousel download", &DownloadCarouselImages);
  }
  const InstallSource source = g_global_config->SourceSnapshot();
  install_mode_one = source.install_mode.value_or(0) == 1;
  progress_factor =
      (g_global_config->ctrl_flags & kCtrlShowAppInstallProgress) != 0 ? kAppInstallProgressFactor : kFullProgressFactor;
  if (ShouldInstallApp()) FetchAppDetail();
}

InstallWindow::~InstallWindow() {
  // The group-configuration fetch must not reach this object while its
  // members go; the carousel download is no longer wanted.
  ReleaseGroupCfgLink();
  carousel_fetch.Cancel();
  app_info_fetch.Cancel();
}

std::string InstallWindow::GetWindowClassName() const { return "pelrin_install"; }

std::string InstallWindow::GetSkinFile() { return "kivora_install_ui.xml"; }

void InstallWindow::Exec() {
  const int screen_dpi = tool::GetScreenDpi().x;
  const int width = ui::MulDiv(kWindowWidth, screen_dpi, kWindowLayoutDpi);
  const int height = ui::MulDiv(kWindowHeight, screen_dpi, kWindowLayoutDpi);
  const bool placed = g_global_config->window_left.has_value() && g_global_config->window_top.has_value();
  int x = 0;
  int y = 0;
  if (placed) {
    x = *g_global_config->window_left;
    y = *g_global_config->window_top;
    LogFormat("specify window pos {} {}")(x, y);
  }
  if (!ui::WindowImplBase::Create(nullptr, platform::ToUtf8(display_name), ui::Rect{x, y, x + width, y + height})) {
    // A program whose own layout does not build cannot go on; the caller
    // shuts down in order with this exit code.
    LogFormat("create window failed. {}")(GetCreateError());
    g_global_config->exit_code = 1;
    return;
  }
  ApplyWindowIcon();
  if (ui::IsDisplayLost()) {
    // The display went away before the window showed anything (during
    // start-up, or while the window was made): as any end that comes before
    // the window has the task, the run ends cancelled, without the start
    // page or the task. The window, headless, is told of the loss at its
    // loop's first round and exits as on any loss of its display.
    LogFormat("the display went away before the window showed: the run ends as cancelled")();
    g_global_config->exit_code = impl::kInstUserCancelled;
    (void)ShowModal();
    return;
  }
  // The window may be drawn below the display's scale, to fit its screen.
  const int dpi = window_dpi;
  if (g_global_config->install_path_given) {
    // No custom-install expander then: the start page is lower.
    ResizeClient(ui::MulDiv(kWindowWidth, dpi, kWindowLayoutDpi),
                 ui::MulDiv(kWindowHeightWithGivenPath, dpi, kWindowLayoutDpi));
  } else if (dpi != screen_dpi) {
    ResizeClient(ui::MulDiv(kWindowWidth, dpi, kWindowLayoutDpi), ui::MulDiv(kWindowHeight, dpi, kWindowLayoutDpi));
  }
  if (!placed) CenterWindow();

  const InstallSource source = g_global_config->SourceSnapshot();
  const int32_t app_type = source.app_type.value_or(0);
  if (g_global_config->install_ui == 1 && (app_type == 2 || app_type == 3)) action_text = kRunActionText;

  if (!ShouldInstallApp() && IsProductInstalled() && IsAppStoreFullyInstalled()) {
    LogFormat("kivoral already install")();
    HandOver();
    return;
  }
  ShowStartUI();
  NotifyParentInstaller();
  // Showing raises the window on the display (the desktop's foreground).
  ShowWindow(true);
  (void)ShowModal();
}

void InstallWindow::ApplyWindowIcon() {
  auto round_up = [](int pixels) { return (pixels + kIconSizeStep - 1) / kIconSizeStep * kIconSizeStep; };
  const int cx = round_up(platform::GetSystemMetrics(platform::SM_CXICON));
  const int cy = round_up(platform::GetSystemMetrics(platform::SM_CYICON));
  std::optional<ui::IconImage> icon = ui::LoadIconResource(kAppIconGroupId, cx, cy);
  if (!icon) return;
  auto shared = std::make_shared<const ui::IconImage>(std::move(*icon));
  SetIcon(ui::ICON_BIG, shared);
  SetIcon(ui::ICON_SMALL, shared);
}

void InstallWindow::NotifyParentInstaller() {
  const uint64_t parent = g_global_config->parent_installer_window;
  LogFormat("disable self update {} parent installer window handle {}")(g_global_config->disable_self_update, parent);
  if (!g_global_config->disable_self_update || parent == 0) return;
  // The parent installer hands over to this one when it gets the message.
  const bool posted = platform::PostMessageW(platform::NumberToHandle(parent), kMsgToParentInstaller, 0, 0);
  LogFormat("do send msg. result {} error {}")(posted, platform::GetLastError());
}

void DownloadCarouselImages(const base::CancellationToken& cancel) {
  const InstallSource source = g_global_config->SourceSnapshot();
  std::string name = source.app_id.value_or(std::string());
  // The app id comes from outside: it names the folder only when it cannot
  // lead the path elsewhere.
  if (!name.empty() && !tool::IsSafeFolderName(name)) {
    LogFormat("app id \"{}\" is no folder name. default carousel folder")(name);
    name.clear();
  }
  if (name.empty()) name = kDefaultCarouselName;
  const WString folder =
      base::JoinPath(MultiInst::Instance().GetTempDir(TempFolder::kInstallResources),
                     platform::FromUtf8(fmt::format("{}_{}", source.channel_id.value_or(0), name)));
  const auto host_folder = platform::ToHostPath(folder);
  if (host_folder) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(*host_folder, ec))) RemoveCarouselFolder(*host_folder);
    std::filesystem::create_directories(*host_folder, ec);
    if (ec) LogFormat("create carousel folder failed. {}")(ec.message());
  }
  std::vector<CarouselImage>& carousel = g_global_config->carousel;
  for (std::size_t i = 0; i < carousel.size() && !cancel.IsCancelled(); ++i) {
    CarouselImage& item = carousel[i];
    item.local_path = base::JoinPath(folder, platform::FromUtf8(fmt::format("carousel_{}.png", i)));
    DownloadCarouselImage(item, item.local_path, cancel);
  }
}

bool EnvCheckSupported(bool product_installed, WStringView main_version) {
  return !product_installed || CompareVersion(main_version, kEnvCheckMinVersion) >= 0;
}

bool IsEnvCheckSupported() {
  const bool installed = IsProductInstalled();
  return EnvCheckSupported(installed, installed ? MultiInst::Instance().GetMainVersion() : WString());
}

WString FormatSize(std::uint64_t bytes) {
  // Units from the largest down, each with its size in bytes.
  static constexpr struct {
    std::uint64_t size;
    const char* name;
  } kUnits[] = {{1ull << 40, "TB"}, {1ull << 30, "GB"}, {1ull << 20, "MB"}, {1ull << 10, "KB"}};
  char text[64];
  for (const auto& unit : kUnits) {
    if (bytes >= unit.size) {
      std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(bytes) / static_cast<double>(unit.size),
                    unit.name);
      return platform::FromUtf8(text);
    }
  }
  std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(bytes), "B");
  return platform::FromUtf8(text);
}

}  // namespace wrapper

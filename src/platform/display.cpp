#include "platform/display.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

struct DeviceContext {
  int dpi_x = kDefaultLogicalDpi;
  int dpi_y = kDefaultLogicalDpi;
  int width_px = 0;
  int height_px = 0;
  int width_mm = 0;
  int height_mm = 0;
  int refresh_hz = 0;
};

namespace {

// The primary output's facts, or the first connected output's; false when
// the server has no XRandR or no connected output with a mode.
bool ReadPrimaryOutput(Display* display, DeviceContext& facts) {
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr) return false;
  const RROutput primary = XRRGetOutputPrimary(display, root);
  bool found = false;
  // First pass: the primary output only; second pass: any connected one.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    for (int i = 0; i < resources->noutput && !found; ++i) {
      if (pass == 0 && resources->outputs[i] != primary) continue;
      XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
      if (output == nullptr) continue;
      if (output->connection == RR_Connected && output->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
          if (crtc->mode != 0) {
            facts.width_px = static_cast<int>(crtc->width);
            facts.height_px = static_cast<int>(crtc->height);
            facts.width_mm = static_cast<int>(output->mm_width);
            facts.height_mm = static_cast<int>(output->mm_height);
            for (int m = 0; m < resources->nmode; ++m) {
              if (resources->modes[m].id == crtc->mode) {
                const XRRModeInfo& mode = resources->modes[m];
                facts.refresh_hz = ModeRefreshHz(mode.dotClock, mode.hTotal, mode.vTotal,
                                                 (mode.modeFlags & RR_DoubleScan) != 0,
                                                 (mode.modeFlags & RR_Interlace) != 0);
              }
            }
            found = true;
          }
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(output);
    }
  }
  XRRFreeScreenResources(resources);
  return found;
}

// A server that goes away while its facts are read must not end the process
// from the reading thread: Xlib's own I/O error handler exits, and so does a
// connection's default exit handler once the handler returns. These return;
// the reads then give nothing more, and closing the connection no longer
// touches its socket.
int ReturnOnIoError(Display*) { return 0; }
void StayOnConnectionLost(Display*, void*) {}

// Reads of ReadScreen, for ScreenReadCountForTesting.
std::atomic<std::uint64_t> g_screen_reads{0};

// Every screen fact of the display `name`; nothing when it cannot be opened.
std::optional<DeviceContext> ReadScreen(const char* name) {
  g_screen_reads.fetch_add(1, std::memory_order_relaxed);
  // Process-wide; the UI kit's display sets one that returns as well.
  static std::once_flag io_errors_returning;
  std::call_once(io_errors_returning, [] { (void)XSetIOErrorHandler(&ReturnOnIoError); });
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return std::nullopt;
  XSetIOErrorExitHandler(display, &StayOnConnectionLost, nullptr);
  DeviceContext facts;
  const int screen = DefaultScreen(display);
  if (!ReadPrimaryOutput(display, facts)) {
    facts.width_px = DisplayWidth(display, screen);
    facts.height_px = DisplayHeight(display, screen);
  }
  // Outputs that do not know their size (virtual ones) report 0 mm; the
  // screen's size is what the server advertises for them.
  if (facts.width_mm <= 0 || facts.height_mm <= 0) {
    facts.width_mm = DisplayWidthMM(display, screen);
    facts.height_mm = DisplayHeightMM(display, screen);
  }
  if (const char* resources = XResourceManagerString(display)) {
    if (const auto dpi = XftDpiFromResources(resources)) facts.dpi_x = facts.dpi_y = *dpi;
  }
  XCloseDisplay(display);
  return facts;
}

// The facts read of each display, by name; a display that could not be
// opened is kept as having none. libX11 and libXext keep records shared by
// every connection of the process (extensions, the displays using them),
// so the reads run one at a time under the lock, and each display is read
// once: readers on other threads (analytics parameters at every event) then
// make no X call at all. Never destroyed: a reader may still ask while the
// process's static objects go.
struct KeptScreens {
  std::mutex lock;
  std::map<std::string, std::optional<DeviceContext>, std::less<>> by_display;  // under lock
};

KeptScreens& Kept() {
  static KeptScreens& kept = *new KeptScreens;
  return kept;
}

// The facts of the display named by DISPLAY, read at the first ask for it;
// nothing without one.
std::optional<DeviceContext> ScreenFacts() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  KeptScreens& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.lock);
  auto found = kept.by_display.find(std::string_view(name));
  if (found == kept.by_display.end()) found = kept.by_display.emplace(name, ReadScreen(name)).first;
  return found->second;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

int ModeRefreshHz(unsigned long dot_clock_hz, unsigned h_total, unsigned v_total, bool double_scan,
                  bool interlace) {
  double lines = v_total;
  if (double_scan) lines *= 2;
  if (interlace) lines /= 2;
  if (dot_clock_hz == 0 || h_total == 0 || lines <= 0) return 0;
  return static_cast<int>(std::lround(static_cast<double>(dot_clock_hz) / (h_total * lines)));
}

std::optional<int> XftDpiFromResources(std::string_view resources) {
  while (!resources.empty()) {
    const size_t end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != "Xft.dpi") continue;
    const std::string value(Trim(line.substr(colon + 1)));
    if (value.empty()) return std::nullopt;
    char* rest = nullptr;
    const double dpi = std::strtod(value.c_str(), &rest);
    if (rest == value.c_str() || *rest != '\0' || !(dpi >= 1.0) || dpi > 10000.0) return std::nullopt;
    return static_cast<int>(std::lround(dpi));
  }
  return std::nullopt;
}

void EnableDisplayThreads() { (void)XInitThreads(); }

std::uint64_t ScreenReadCountForTesting() { return g_screen_reads.load(std::memory_order_relaxed); }

HDC GetDC(HWND window) {
  if (window != nullptr) return nullptr;
  const std::optional<DeviceContext> facts = ScreenFacts();
  if (!facts) return nullptr;
  return new DeviceContext(*facts);
}

int GetDeviceCaps(HDC context, int index) {
  if (context == nullptr) return 0;
  if (index == LOGPIXELSX) return context->dpi_x;
  if (index == LOGPIXELSY) return context->dpi_y;
  if (index == HORZSIZE) return context->width_mm;
  if (index == VERTSIZE) return context->height_mm;
  if (index == HORZRES) return context->width_px;
  if (index == VERTRES) return context->height_px;
  if (index == VREFRESH) return context->refresh_hz;
  return 0;
}

int ReleaseDC(HWND, HDC context) {
  if (context == nullptr) return 0;
  delete context;
  return 1;
}

int GetSystemMetrics(int index) {
  if (index == SM_CXICON || index == SM_CYICON) {
    const std::optional<DeviceContext> facts = ScreenFacts();
    if (!facts) return kLargeIconPixelsAt96Dpi;
    const int dpi = index == SM_CXICON ? facts->dpi_x : facts->dpi_y;
    return static_cast<int>((static_cast<long>(kLargeIconPixelsAt96Dpi) * dpi + kDefaultLogicalDpi / 2) /
                            kDefaultLogicalDpi);
  }
  if (index != SM_CXSCREEN && index != SM_CYSCREEN) return 0;
  const std::optional<DeviceContext> facts = ScreenFacts();
  if (!facts) return 0;
  return index == SM_CXSCREEN ? facts->width_px : facts->height_px;
}

namespace {
std::atomic<std::intptr_t> g_dpi_awareness_context{0};
}  // namespace

bool SetProcessDpiAwarenessContext(std::intptr_t context) {
  g_dpi_awareness_context.store(context);
  return true;
}

std::intptr_t GetProcessDpiAwarenessContext() { return g_dpi_awareness_context.load(); }

bool HasDesktopDisplay() {
  const char* x_display = std::getenv("DISPLAY");
  if (x_display != nullptr && *x_display != '\0') return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland == nullptr || *wayland == '\0') return false;
  std::string socket = wayland;
  if (socket.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    socket = std::string(runtime) + "/" + socket;
  }
  struct stat st {};
  return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace platform

#include "platform/display.h"

#include <X11/Xlib.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace platform {

struct DeviceContext {
  int dpi_x = kDefaultLogicalDpi;
  int dpi_y = kDefaultLogicalDpi;
};

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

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

HDC GetDC(HWND window) {
  if (window != nullptr) return nullptr;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  auto* context = new DeviceContext;
  if (const char* resources = XResourceManagerString(display)) {
    if (const auto dpi = XftDpiFromResources(resources)) context->dpi_x = context->dpi_y = *dpi;
  }
  XCloseDisplay(display);
  return context;
}

int GetDeviceCaps(HDC context, int index) {
  if (context == nullptr) return 0;
  if (index == LOGPIXELSX) return context->dpi_x;
  if (index == LOGPIXELSY) return context->dpi_y;
  return 0;
}

int ReleaseDC(HWND, HDC context) {
  if (context == nullptr) return 0;
  delete context;
  return 1;
}

}  // namespace platform

#pragma once
// Rectangles, sizes and the DPI arithmetic of the UI kit. Coordinates are
// pixels of a window's buffer (origin top left) unless a name says "layout
// units" (pixels at 96 DPI, before the window's scale).
#include <algorithm>
#include <cstdint>

namespace ui {

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
  [[nodiscard]] bool empty() const { return right <= left || bottom <= top; }
  [[nodiscard]] bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  [[nodiscard]] Rect Intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    if (r.empty()) return Rect{};
    return r;
  }
  // The smallest rectangle holding both; an empty side counts as nothing.
  [[nodiscard]] Rect Union(const Rect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return Rect{std::min(left, o.left), std::min(top, o.top), std::max(right, o.right), std::max(bottom, o.bottom)};
  }
  [[nodiscard]] Rect Offset(int dx, int dy) const { return Rect{left + dx, top + dy, right + dx, bottom + dy}; }
  // Shrinks by the four sides of `inset` (left, top, right, bottom).
  [[nodiscard]] Rect Deflate(const Rect& inset) const {
    return Rect{left + inset.left, top + inset.top, right - inset.right, bottom - inset.bottom};
  }
  bool operator==(const Rect&) const = default;
};

// `window` moved the least that puts its visible part (the window less
// `inset`, the transparent margin its shadow is drawn in) inside `area`. A
// part wider or taller than the area keeps its left or top edge on the
// area's: the caption and the start of the window stay on the screen.
[[nodiscard]] inline Rect KeepInside(const Rect& window, const Rect& inset, const Rect& area) {
  const auto shift = [](int low, int high, int area_low, int area_high) {
    if (high - low > area_high - area_low || low < area_low) return area_low - low;
    if (high > area_high) return area_high - high;
    return 0;
  };
  const Rect visible = window.Deflate(inset);
  return window.Offset(shift(visible.left, visible.right, area.left, area.right),
                       shift(visible.top, visible.bottom, area.top, area.bottom));
}

struct Size {
  int cx = 0;
  int cy = 0;
  bool operator==(const Size&) const = default;
};

// value * numerator / denominator rounded half away from zero, as Windows'
// MulDiv; -1 when the denominator is 0.
[[nodiscard]] inline int MulDiv(int value, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const std::int64_t product = static_cast<std::int64_t>(value) * numerator;
  const std::int64_t half = (denominator < 0 ? -denominator : denominator) / 2;
  const bool negative = (product < 0) != (denominator < 0);
  const std::int64_t magnitude = ((product < 0 ? -product : product) + half) / (denominator < 0 ? -denominator : denominator);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

// The scales (percent) the kit draws windows at: the steps desktops offer.
inline constexpr int kKitScalesPercent[] = {100, 125, 150, 175, 200, 225, 250, 300};

// The scale (percent) a window is drawn at on a display of
// `display_percent`: that one when the window's visible part (`size` less
// `inset`, both in layout units, scaled as MulDiv(value, percent, 100))
// fits `area` there; otherwise the largest of kKitScalesPercent below it at
// which it fits, and 100 when none does. A window drawn at the display's
// scale that leaves part of itself off the screen would leave its controls
// out of the user's reach.
[[nodiscard]] inline int FittingScale(int display_percent, const Size& size, const Rect& inset, const Rect& area) {
  const auto fits = [&](int percent) {
    return MulDiv(size.cx - inset.left - inset.right, percent, 100) <= area.width() &&
           MulDiv(size.cy - inset.top - inset.bottom, percent, 100) <= area.height();
  };
  if (display_percent <= 100 || fits(display_percent)) return display_percent;
  int best = 100;
  for (int percent : kKitScalesPercent) {
    if (percent > best && percent < display_percent && fits(percent)) best = percent;
  }
  return best;
}

}  // namespace ui

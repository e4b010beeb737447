#include "vector_ctrl/window_shadow.h"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "ui/paint_manager.h"

namespace vector_ctrl {
namespace {

// The buffers are read byte by byte as blue, green, red, alpha: the memory
// order of a native 32-bit ARGB word on a little-endian host.
static_assert(std::endian::native == std::endian::little, "pixel bytes are taken as B, G, R, A");
constexpr int kBlue = 0;
constexpr int kGreen = 1;
constexpr int kRed = 2;
constexpr int kAlpha = 3;
constexpr int kBytesPerPixel = 4;

// The kit installs it as its post-render hook.
static_assert(std::is_same_v<decltype(&ApplyWindowShadow), ui::PostRenderHook>);

// The rotated-grid sample points inside a pixel, as offsets from its top
// left corner.
struct SamplePoint {
  float dx;
  float dy;
};
constexpr SamplePoint kCoverageSamples[] = {
    {0.125f, 0.375f},
    {0.375f, 0.875f},
    {0.625f, 0.125f},
    {0.875f, 0.625f},
};
// A sample's coverage ramps from 1 to 0 over the half pixel on either side
// of the outline.
constexpr float kCoverageRampHalfWidthPx = 0.5f;

// The card's rectangle inside a window of width x height.
ui::Rect CardRect(int width, int height, const ui::Rect& inset) {
  return ui::Rect{inset.left, inset.top, width - inset.right, height - inset.bottom};
}

bool HasCard(const ui::Rect& card) { return card.width() > 0 && card.height() > 0; }

// The pixels coverage can reach: a sample lies at least 1/8 pixel inside
// its pixel, so pixels two away from an integer-aligned card see none.
ui::Rect CoverageBounds(const ui::Rect& card, int width, int height) {
  return ui::Rect{std::max(0, card.left - 1), std::max(0, card.top - 1), std::min(width, card.right + 1),
                  std::min(height, card.bottom + 1)};
}

// RoundRectCoverage of a pixel of the card, answered from the pixel's centre
// where that settles it. The distance to the outline changes no faster than
// the distance moved, and every sample lies within 0.4 pixel of the centre,
// so a centre at least one pixel inside has all samples fully covered (255)
// and one at least a pixel outside has none (0); only pixels along the
// outline need the four samples. Same results, a fraction of the roots.
int CardCoverage(int x, int y, const ui::Rect& card, int radius) {
  const float left = static_cast<float>(card.left);
  const float top = static_cast<float>(card.top);
  const float width = static_cast<float>(card.width());
  const float height = static_cast<float>(card.height());
  const float r = ClampCornerRadius(static_cast<float>(radius), width, height);
  const float dx = std::fabs(static_cast<float>(x) + 0.5f - (left + width / 2)) - (width / 2 - r);
  const float dy = std::fabs(static_cast<float>(y) + 0.5f - (top + height / 2)) - (height / 2 - r);
  constexpr float kSettledPx = 1.0f;
  if (dx <= 0 && dy <= 0) {
    if (std::max(dx, dy) - r <= -kSettledPx) return 255;
  } else {
    const float ox = std::max(dx, 0.0f);
    const float oy = std::max(dy, 0.0f);
    const float d = std::sqrt(ox * ox + oy * oy) + std::min(std::max(dx, dy), 0.0f) - r;
    if (d <= -kSettledPx) return 255;
    if (d >= kSettledPx) return 0;
  }
  return RoundRectCoverage(x, y, left, top, width, height, static_cast<float>(radius));
}

int AlphaOf(std::uint32_t argb) { return static_cast<int>(argb >> 24); }
int RedOf(std::uint32_t argb) { return static_cast<int>((argb >> 16) & 0xFF); }
int GreenOf(std::uint32_t argb) { return static_cast<int>((argb >> 8) & 0xFF); }
int BlueOf(std::uint32_t argb) { return static_cast<int>(argb & 0xFF); }

// The filled, unblurred shadow shape: the card moved down by the offset,
// with the corners the card's own outline has.
void FillShadowShape(ShadowState& state, int width, int height, const ui::Rect& card) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  if (stride != width * kBytesPerPixel) return;  // never for ARGB32; the layer is compact
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(state.layer.data(), CAIRO_FORMAT_ARGB32, width, height, stride);
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
  const double x = card.left;
  const double y = card.top + state.offset;
  const double w = card.width();
  const double h = card.height();
  const double r = ClampCornerRadius(static_cast<float>(state.radius), static_cast<float>(w), static_cast<float>(h));
  if (r > 0) {
    constexpr double kPi = std::numbers::pi;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + r, y + r, r, kPi, 1.5 * kPi);
    cairo_arc(cr, x + w - r, y + r, r, 1.5 * kPi, 2 * kPi);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, 0.5 * kPi);
    cairo_arc(cr, x + r, y + h - r, r, 0.5 * kPi, kPi);
    cairo_close_path(cr);
  } else {
    cairo_rectangle(cr, x, y, w, h);
  }
  cairo_set_source_rgba(cr, 0, 0, 0, AlphaOf(state.colour) / 255.0);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

// One horizontal box step along a row of `count` values `step` apart in
// `alpha`, reading the row's previous values from `line`.
// `mean` maps a window's sum to its truncated mean.
void BoxLine(const std::uint8_t* line, std::uint8_t* alpha, int count, std::ptrdiff_t step, int radius,
             const std::uint8_t* mean) {
  int sum = 0;
  for (int k = -radius; k <= radius; ++k) sum += line[std::clamp(k, 0, count - 1)];
  alpha[0] = mean[sum];
  for (int i = 1; i < count; ++i) {
    sum += line[std::min(i + radius, count - 1)];
    sum -= line[std::max(i - radius - 1, 0)];
    alpha[i * step] = mean[sum];
  }
}

// Writes the composed window into `part` of `pixels` from the state's
// content, mask and layer (all of the buffer's size): shadow where the card
// is absent, the card's pixels where it covers them, a mix by coverage
// along the outline.
void ComposeWindow(const ShadowState& state, std::uint8_t* pixels, int stride, const ui::Rect& part) {
  const int width = state.content_width;
  const bool has_layer = !state.layer.empty();
  for (int y = part.top; y < part.bottom; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * width + part.left;
    std::uint8_t* out = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(part.left) * kBytesPerPixel;
    const std::uint8_t* mask = &state.mask[row];
    const std::uint8_t* content = &state.content[row * kBytesPerPixel];
    const std::uint8_t* shadow = has_layer ? &state.layer[row * kBytesPerPixel] : nullptr;
    for (int x = 0; x < part.width(); ++x, out += kBytesPerPixel, content += kBytesPerPixel) {
      const int m = mask[x];
      const std::uint8_t* s = has_layer ? shadow + static_cast<std::size_t>(x) * kBytesPerPixel : nullptr;
      if (m == 0) {
        if (s != nullptr) {
          std::memcpy(out, s, kBytesPerPixel);
        } else {
          std::memset(out, 0, kBytesPerPixel);
        }
        continue;
      }
      if (m == 255) {
        // The general formula with m = 255: the shadow term vanishes and
        // (C x 255 + 127) / 255 is C. Most of the card takes this path.
        const int alpha = content[kAlpha];
        out[kAlpha] = content[kAlpha];
        out[kBlue] = static_cast<std::uint8_t>(std::min<int>(content[kBlue], alpha));
        out[kGreen] = static_cast<std::uint8_t>(std::min<int>(content[kGreen], alpha));
        out[kRed] = static_cast<std::uint8_t>(std::min<int>(content[kRed], alpha));
        continue;
      }
      int v[kBytesPerPixel];
      for (int k = 0; k < kBytesPerPixel; ++k) {
        v[k] = (content[k] * m + 127) / 255;
        if (s != nullptr) v[k] += (s[k] * (255 - m) + 127) / 255;
      }
      // Keep the result premultiplied: no colour above its alpha.
      const int alpha = std::min(255, v[kAlpha]);
      out[kAlpha] = static_cast<std::uint8_t>(alpha);
      out[kBlue] = static_cast<std::uint8_t>(std::min(v[kBlue], alpha));
      out[kGreen] = static_cast<std::uint8_t>(std::min(v[kGreen], alpha));
      out[kRed] = static_cast<std::uint8_t>(std::min(v[kRed], alpha));
    }
  }
}

}  // namespace

float ClampCornerRadius(float radius, float width, float height) {
  return std::min(std::max(radius, 0.0f), std::min(width, height) / 2);
}

int RoundRectCoverage(int x, int y, float left, float top, float width, float height, float radius) {
  const float r = ClampCornerRadius(radius, width, height);
  const float cx = left + width / 2;
  const float cy = top + height / 2;
  const float qx = width / 2 - r;
  const float qy = height / 2 - r;
  float total = 0;
  for (const SamplePoint& s : kCoverageSamples) {
    const float px = static_cast<float>(x) + s.dx;
    const float py = static_cast<float>(y) + s.dy;
    const float dx = std::fabs(px - cx) - qx;
    const float dy = std::fabs(py - cy) - qy;
    const float ox = std::max(dx, 0.0f);
    const float oy = std::max(dy, 0.0f);
    // Signed distance to the outline, negative inside.
    const float d = std::sqrt(ox * ox + oy * oy) + std::min(std::max(dx, dy), 0.0f) - r;
    total += std::min(1.0f, std::max(0.0f, kCoverageRampHalfWidthPx - d));
  }
  const float mean = total / static_cast<float>(std::size(kCoverageSamples));
  return static_cast<int>(mean * 255 + 0.5f);
}

void BoxBlurAlpha(std::uint8_t* pixels, int width, int height, int radius) {
  if (radius < 1 || pixels == nullptr || width <= 0 || height <= 0) return;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> scratch(count);
  const auto copy_alpha = [&] {
    for (std::size_t i = 0; i < count; ++i) scratch[i] = pixels[i * kBytesPerPixel + kAlpha];
  };
  // The vertical step keeps one running sum per column and walks the rows
  // in order, which reads memory the way it lies.
  std::vector<int> sums(static_cast<std::size_t>(width));
  // Truncated means by table: a sum is at most 255 x n.
  const int n = 2 * radius + 1;
  std::vector<std::uint8_t> mean(static_cast<std::size_t>(255 * n + 1));
  for (std::size_t sum = 0; sum < mean.size(); ++sum) mean[sum] = static_cast<std::uint8_t>(sum / n);
  const auto scratch_row = [&](int y) { return &scratch[static_cast<std::size_t>(y) * width]; };
  for (int pass = 0; pass < kBlurPasses; ++pass) {
    copy_alpha();
    for (int y = 0; y < height; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
      BoxLine(&scratch[row], pixels + row * kBytesPerPixel + kAlpha, width, kBytesPerPixel, radius, mean.data());
    }
    copy_alpha();
    std::fill(sums.begin(), sums.end(), 0);
    for (int k = -radius; k <= radius; ++k) {
      const std::uint8_t* line = scratch_row(std::clamp(k, 0, height - 1));
      for (int x = 0; x < width; ++x) sums[x] += line[x];
    }
    for (int y = 0; y < height; ++y) {
      if (y > 0) {
        const std::uint8_t* gained = scratch_row(std::min(y + radius, height - 1));
        const std::uint8_t* lost = scratch_row(std::max(y - radius - 1, 0));
        for (int x = 0; x < width; ++x) sums[x] += gained[x] - lost[x];
      }
      std::uint8_t* out = pixels + static_cast<std::size_t>(y) * width * kBytesPerPixel + kAlpha;
      for (int x = 0; x < width; ++x) out[x * kBytesPerPixel] = mean[sums[x]];
    }
  }
}

void BuildShadowLayer(ShadowState& state, int width, int height, const ui::Rect& inset) {
  state.layer_width = width;
  state.layer_height = height;
  state.layer_inset = inset;
  state.layer_radius = state.radius;
  state.layer.assign(static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)) *
                         kBytesPerPixel,
                     0);
  const ui::Rect card = CardRect(width, height, inset);
  if (state.blur <= 0 || !HasCard(card) || state.layer.empty()) return;

  FillShadowShape(state, width, height, card);
  BoxBlurAlpha(state.layer.data(), width, height, std::max(1, state.blur / 3));

  // Colour from alpha: the layer becomes premultiplied in the shadow colour.
  const int red = RedOf(state.colour);
  const int green = GreenOf(state.colour);
  const int blue = BlueOf(state.colour);
  for (std::size_t i = 0; i < state.layer.size(); i += kBytesPerPixel) {
    const int a = state.layer[i + kAlpha];
    state.layer[i + kBlue] = static_cast<std::uint8_t>(a * blue / 255);
    state.layer[i + kGreen] = static_cast<std::uint8_t>(a * green / 255);
    state.layer[i + kRed] = static_cast<std::uint8_t>(a * red / 255);
  }

  // The card hides the shadow beneath it; along its rounded outline the
  // shadow fades by the part of the pixel the card does not cover.
  const ui::Rect bounds = CoverageBounds(card, width, height);
  for (int y = bounds.top; y < bounds.bottom; ++y) {
    for (int x = bounds.left; x < bounds.right; ++x) {
      const int c = CardCoverage(x, y, card, state.radius);
      if (c == 0) continue;
      std::uint8_t* p = &state.layer[(static_cast<std::size_t>(y) * width + x) * kBytesPerPixel];
      for (int k = 0; k < kBytesPerPixel; ++k) p[k] = c == 255 ? 0 : static_cast<std::uint8_t>(p[k] * (255 - c) / 255);
    }
  }
}

void ShadowState::Reset() {
  if (paint_manager != nullptr) paint_manager->SetPostRenderHook(nullptr, nullptr);
  std::vector<std::uint8_t>().swap(layer);
  std::vector<std::uint8_t>().swap(mask);
  std::vector<std::uint8_t>().swap(content);
  layer_width = layer_height = 0;
  mask_width = mask_height = 0;
  content_width = content_height = 0;
  layer_radius = mask_radius = -1;
  window = nullptr;
  paint_manager = nullptr;
}

void ApplyWindowShadow(std::uint8_t* pixels, int width, int height, int stride, const ui::Rect& inset,
                       const ui::Rect& dirty, void* context) {
  auto* state = static_cast<ShadowState*>(context);
  if (state == nullptr || pixels == nullptr || width <= 0 || height <= 0 || stride < width * kBytesPerPixel) return;
  const std::size_t pixel_count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * kBytesPerPixel;

  // A rebuilt layer or mask changes composed pixels anywhere in the window.
  bool rebuilt = false;
  if (width != state->layer_width || height != state->layer_height || inset != state->layer_inset ||
      state->radius != state->layer_radius) {
    BuildShadowLayer(*state, width, height, inset);
    rebuilt = true;
  }
  const ui::Rect card = CardRect(width, height, inset);
  if (width != state->mask_width || height != state->mask_height || state->radius != state->mask_radius ||
      inset != state->mask_inset) {
    state->mask_width = width;
    state->mask_height = height;
    state->mask_radius = state->radius;
    state->mask_inset = inset;
    state->mask.assign(pixel_count, 0);
    if (HasCard(card)) {
      const ui::Rect bounds = CoverageBounds(card, width, height);
      for (int y = bounds.top; y < bounds.bottom; ++y) {
        for (int x = bounds.left; x < bounds.right; ++x) {
          state->mask[static_cast<std::size_t>(y) * width + x] =
              static_cast<std::uint8_t>(CardCoverage(x, y, card, state->radius));
        }
      }
    }
    rebuilt = true;
  }
  if (!HasCard(card) || state->mask.empty()) return;

  bool fresh = false;
  if (state->content.size() != pixel_count * kBytesPerPixel || state->content_width != width ||
      state->content_height != height) {
    state->content.assign(pixel_count * kBytesPerPixel, 0);
    state->content_width = width;
    state->content_height = height;
    fresh = true;
  }

  // What the kit just drew becomes the window's own pixels: the dirty part
  // of the buffer, or all of it for fresh content or an empty or whole
  // dirty part. Outside the dirty part the buffer holds last time's
  // composed output of the same content; unless a rebuild changed the layer
  // or the mask, it is still right and only the dirty part is composed.
  const ui::Rect whole{0, 0, width, height};
  const ui::Rect part = dirty.Intersect(whole);
  const bool partial = !part.empty() && !fresh && part != whole;
  const ui::Rect taken = partial ? part : whole;
  const std::size_t offset = static_cast<std::size_t>(taken.left) * kBytesPerPixel;
  const std::size_t bytes = static_cast<std::size_t>(taken.width()) * kBytesPerPixel;
  for (int y = taken.top; y < taken.bottom; ++y) {
    std::memcpy(&state->content[static_cast<std::size_t>(y) * row_bytes + offset],
                pixels + static_cast<std::size_t>(y) * stride + offset, bytes);
  }
  ComposeWindow(*state, pixels, stride, rebuilt ? whole : taken);
}

}  // namespace vector_ctrl

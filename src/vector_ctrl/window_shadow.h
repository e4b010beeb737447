#pragma once
// The drop shadow and the rounded corners of the program's layered windows.
//
// A layered window is larger than the card it shows by the layered inset;
// ApplyWindowShadow, installed as the paint manager's post-render hook, fills
// that margin with a soft shadow and cuts the card's corners with
// anti-aliased coverage. It keeps three buffers in the window's ShadowState
// so that an ordinary repaint of a small part costs copying that part and
// composing that part alone: the shadow layer and the card's coverage mask
// are rebuilt only when the window's size, the inset or the radius change,
// and `content` keeps the window's own (unmasked) pixels. Outside the
// repainted part the buffer still holds the composed output, which the kit
// left alone; pixels there are never masked a second time.
//
// Pixel format and row order: the kit's buffer is premultiplied ARGB32 as a
// 32-bit word per pixel (bytes blue, green, red, alpha on this little-endian
// host) with rows top first, at the buffer's stride. Every buffer here is
// top row first as well, so rows are used as the window shows them and no
// copy turns them over; wherever the algorithms speak of a row or of "below",
// they mean the window's own top-to-bottom order.
//
// The shadow's shape uses the same clamped corner radius as the mask
// (min(max(radius, 0), half the card's smaller side)), so at large radii the
// shadow and the card outline agree.
//
// Threads: a ShadowState belongs to one window and is used on that window's
// thread only (where its paint manager renders). The free functions are
// reentrant.
#include <cstdint>
#include <vector>

#include "platform/window.h"
#include "ui/geometry.h"

namespace ui {
class PaintManager;
}

namespace vector_ctrl {

// The shadow margin the windows set as the layered inset, at 96 DPI (left,
// top, right, bottom); each side is scaled by MulDiv(side, dpi, 96).
inline constexpr ui::Rect kShadowInsetAt96Dpi{12, 10, 12, 16};
// Card corner radii at 96 DPI: the installer window's and the dialogs'.
inline constexpr int kMainWindowCornerRadiusAt96Dpi = 16;
inline constexpr int kDialogCornerRadiusAt96Dpi = 24;
inline constexpr int kDefaultCornerRadiusPx = 16;
// Blur size; the box blur's radius is max(1, blur / 3), three passes.
inline constexpr int kDefaultBlurSize = 12;
inline constexpr int kBlurPasses = 3;
// How many pixels lower than the card the shadow shape lies (not scaled).
inline constexpr int kDefaultShadowOffsetPx = 1;
// Black at alpha 0x33, as 0xAARRGGBB.
inline constexpr std::uint32_t kDefaultShadowColour = 0x33000000;

// One window's shadow settings and cached buffers. Owned by the window; the
// window fills the settings, installs ApplyWindowShadow with the state as
// context, and calls Reset before deleting the state.
struct ShadowState {
  platform::HWND window = nullptr;
  ui::PaintManager* paint_manager = nullptr;  // where the hook is installed
  int radius = kDefaultCornerRadiusPx;        // card corner radius, pixels
  int blur = kDefaultBlurSize;
  int offset = kDefaultShadowOffsetPx;
  std::uint32_t colour = kDefaultShadowColour;  // 0xAARRGGBB

  // Shadow layer: width x height x 4 bytes, premultiplied, top row first;
  // and the size, inset and radius it was built for (layer_radius -1:
  // never built).
  std::vector<std::uint8_t> layer;
  int layer_width = 0;
  int layer_height = 0;
  ui::Rect layer_inset;
  int layer_radius = -1;

  // Card coverage 0-255, width x height, top row first; what it was built
  // for (mask_radius -1: never built).
  std::vector<std::uint8_t> mask;
  int mask_width = 0;
  int mask_height = 0;
  int mask_radius = -1;
  ui::Rect mask_inset;

  // The window's own pixels before masking, width x height x 4, top row
  // first (compact: stride width x 4).
  std::vector<std::uint8_t> content;
  int content_width = 0;
  int content_height = 0;

  // Removes the hook and its context from the paint manager when one is
  // set, releases the three buffers, sets the recorded widths and heights to
  // 0 and layer_radius and mask_radius to -1 (the recorded insets stay), and forgets window
  // and paint manager. Afterwards the next ApplyWindowShadow rebuilds
  // everything.
  void Reset();
};

// The kit's post-render hook (ui::PostRenderHook), context = ShadowState*.
// Rebuilds what the size, inset or radius made stale, takes the dirty part
// of `pixels` (the kit's buffer, `stride` bytes a row) as the window's new
// own pixels, and writes the composed dirty part back into `pixels`; the
// rest of `pixels` must hold this state's composed output of the last call
// (as the kit's buffer does, which redraws only the dirty part). An empty
// or whole dirty part, the first call and the first after a resize take and
// compose the whole buffer; a rebuilt layer or mask composes the whole
// buffer. Leaves the pixels unchanged when the context or pixels are
// missing, the size is 0 or the inset leaves no card.
void ApplyWindowShadow(std::uint8_t* pixels, int width, int height, int stride, const ui::Rect& inset,
                       const ui::Rect& dirty, void* context);

// Builds state.layer for a window of width x height with `inset`: the card
// moved down by state.offset, filled with state.colour's alpha, blurred,
// coloured and cut out where the card covers it. Transparent when blur is 0
// or less or the inset leaves no card.
void BuildShadowLayer(ShadowState& state, int width, int height, const ui::Rect& inset);

// Blurs the alpha bytes of a top-row-first, compact 4-byte-per-pixel buffer
// in place: three passes of a horizontal then a vertical box of 2 x radius
// + 1 pixels, edges clamped, integer sums, averages truncated. Only the
// alpha bytes change; nothing happens when radius is below 1.
void BoxBlurAlpha(std::uint8_t* pixels, int width, int height, int radius);

// How much of pixel (x, y) (the square from x, y to x + 1, y + 1) a
// rectangle with corners of `radius` covers, 0-255, from four samples in the
// pixel. The radius is clamped to 0 .. half the smaller side.
[[nodiscard]] int RoundRectCoverage(int x, int y, float left, float top, float width, float height, float radius);

// The radius the coverage and the shadow shape use for a card of
// width x height.
[[nodiscard]] float ClampCornerRadius(float radius, float width, float height);

}  // namespace vector_ctrl

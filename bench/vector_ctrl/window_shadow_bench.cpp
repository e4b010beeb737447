// Cost of the window shadow on a window the size of the installer's main
// window (664 x 506 layout units) at 96 and 144 DPI: the ordinary repaint
// of a progress bar's strip (the strip copied and composed) paired against
// cairo composing the same strip from the same buffers (shadow layer, then
// the card's pixels through the coverage mask), as the ratio of the two
// per round (min / median / max); and the rebuild that a new size, inset
// or radius costs (coverage mask, blurred layer), in ms per call and as a
// share of the 16.7 ms of one frame at 60 Hz, with the blur alone, the
// largest part of a rebuild.
//
// usage: window_shadow_bench [calls [rounds]]   (default 200 calls a side
// in each of 15 rounds)
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "call_timing.h"
#include "ui/geometry.h"
#include "vector_ctrl/window_shadow.h"

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;

// The state's buffers as cairo surfaces over the same bytes (the mask
// copied, as A8 rows may need a wider stride), and the strip composed by
// cairo into the window's buffer.
class CairoStripComposer {
 public:
  CairoStripComposer(vector_ctrl::ShadowState& state, std::uint8_t* pixels, int width, int height, int stride) {
    const int argb_stride = width * 4;
    content_ = cairo_image_surface_create_for_data(state.content.data(), CAIRO_FORMAT_ARGB32, width, height,
                                                   argb_stride);
    layer_ = cairo_image_surface_create_for_data(state.layer.data(), CAIRO_FORMAT_ARGB32, width, height, argb_stride);
    mask_ = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    std::uint8_t* mask_rows = cairo_image_surface_get_data(mask_);
    const int mask_stride = cairo_image_surface_get_stride(mask_);
    for (int y = 0; y < height; ++y) {
      std::memcpy(mask_rows + static_cast<std::size_t>(y) * mask_stride,
                  &state.mask[static_cast<std::size_t>(y) * width], static_cast<std::size_t>(width));
    }
    cairo_surface_mark_dirty(mask_);
    window_ = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
    cr_ = cairo_create(window_);
  }
  ~CairoStripComposer() {
    cairo_destroy(cr_);
    for (cairo_surface_t* s : {content_, layer_, mask_, window_}) cairo_surface_destroy(s);
  }
  CairoStripComposer(const CairoStripComposer&) = delete;
  CairoStripComposer& operator=(const CairoStripComposer&) = delete;

  void Compose(const ui::Rect& strip) {
    cairo_save(cr_);
    cairo_rectangle(cr_, strip.left, strip.top, strip.width(), strip.height());
    cairo_clip(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr_, layer_, 0, 0);
    cairo_paint(cr_);
    // SOURCE through a mask: card pixels by coverage, the shadow by the rest.
    cairo_set_source_surface(cr_, content_, 0, 0);
    cairo_mask_surface(cr_, mask_, 0, 0);
    cairo_restore(cr_);
    cairo_surface_flush(window_);
  }

 private:
  cairo_surface_t* content_;
  cairo_surface_t* layer_;
  cairo_surface_t* mask_;
  cairo_surface_t* window_;
  cairo_t* cr_;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  for (int dpi : {96, 144}) {
    const int width = ui::MulDiv(664, dpi, 96);
    const int height = ui::MulDiv(506, dpi, 96);
    const ui::Rect& i = vector_ctrl::kShadowInsetAt96Dpi;
    const ui::Rect inset{ui::MulDiv(i.left, dpi, 96), ui::MulDiv(i.top, dpi, 96), ui::MulDiv(i.right, dpi, 96),
                         ui::MulDiv(i.bottom, dpi, 96)};
    const int stride = width * 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height, 0xFF);
    // A progress bar's worth of dirty pixels.
    const ui::Rect bar{ui::MulDiv(44, dpi, 96), ui::MulDiv(402, dpi, 96), ui::MulDiv(620, dpi, 96),
                       ui::MulDiv(406, dpi, 96)};

    vector_ctrl::ShadowState state;
    state.radius = ui::MulDiv(vector_ctrl::kMainWindowCornerRadiusAt96Dpi, dpi, 96);
    // A changed inset rebuilds the layer and the mask in the buffers they
    // already have, as a window's later rebuilds do.
    const ui::Rect other_inset{inset.left + 1, inset.top + 1, inset.right + 1, inset.bottom + 1};
    const double rebuild = bench::TimeEachCall(std::max(10, calls / 10), [&](int n) {
      vector_ctrl::ApplyWindowShadow(pixels.data(), width, height, stride, n % 2 == 0 ? other_inset : inset,
                                     ui::Rect{0, 0, width, height}, &state);
    }).median_ms;
    vector_ctrl::ApplyWindowShadow(pixels.data(), width, height, stride, inset, ui::Rect{0, 0, width, height}, &state);
    CairoStripComposer cairo(state, pixels.data(), width, height, stride);
    const bench::PairedTimes strip = bench::TimePaired(
        rounds, calls,
        [&](int) { vector_ctrl::ApplyWindowShadow(pixels.data(), width, height, stride, inset, bar, &state); },
        [&](int) { cairo.Compose(bar); });
    std::vector<std::uint8_t> layer(pixels.size(), 0x40);
    const double blur = bench::TimeEachCall(std::max(10, calls / 10), [&](int) {
      vector_ctrl::BoxBlurAlpha(layer.data(), width, height, vector_ctrl::kDefaultBlurSize / 3);
    }).median_ms;
    std::printf("%3d DPI %4d x %4d: strip repaint %7.4f ms (%.2f%% of a frame), cairo composing the strip %7.4f ms; "
                "ratio over %d rounds min %.2fx median %.2fx max %.2fx\n",
                dpi, width, height, strip.ours_ms.median, 100.0 * strip.ours_ms.median / kFrameBudgetMs,
                strip.peer_ms.median, rounds, strip.ratio.min, strip.ratio.median, strip.ratio.max);
    std::printf("%3d DPI %4d x %4d: rebuild %7.3f ms (%.1f%% of a frame), of which the blur %7.3f ms\n", dpi, width,
                height, rebuild, 100.0 * rebuild / kFrameBudgetMs, blur);
  }
  return 0;
}

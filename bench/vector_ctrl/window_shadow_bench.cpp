// Cost of the window shadow on a window the size of the installer's main
// window (664 x 506 layout units) at 96 and 144 DPI: the ordinary repaint
// (a small dirty part copied, one composition pass) against the rebuild
// that a new size, inset or radius costs (coverage mask, blurred layer),
// in ms per call and as a share of the 16.7 ms of one frame at 60 Hz; and
// the blur alone, the largest part of a rebuild.
//
// usage: window_shadow_bench [calls]   (default 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "call_timing.h"
#include "ui/geometry.h"
#include "vector_ctrl/window_shadow.h"

namespace {

constexpr double kFrameBudgetMs = 1000.0 / 60.0;

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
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
    const double repaint = bench::TimeEachCall(calls, [&](int) {
      vector_ctrl::ApplyWindowShadow(pixels.data(), width, height, stride, inset, bar, &state);
    }).median_ms;
    std::vector<std::uint8_t> layer(pixels.size(), 0x40);
    const double blur = bench::TimeEachCall(std::max(10, calls / 10), [&](int) {
      vector_ctrl::BoxBlurAlpha(layer.data(), width, height, vector_ctrl::kDefaultBlurSize / 3);
    }).median_ms;
    std::printf("%3d DPI %4d x %4d: dirty repaint %7.3f ms (%.1f%% of a frame); rebuild %7.3f ms (%.1f repaints), of "
                "which the blur %7.3f ms\n",
                dpi, width, height, repaint, 100.0 * repaint / kFrameBudgetMs, rebuild, rebuild / repaint, blur);
  }
  return 0;
}

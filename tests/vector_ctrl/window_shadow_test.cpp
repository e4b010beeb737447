#include "vector_ctrl/window_shadow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/test_skin.h"
#include "support/temp_dir.h"
#include "ui/container.h"
#include "ui/paint_manager.h"

namespace {

using vector_ctrl::ShadowState;

constexpr int kAlpha = 3;

// A window buffer as the kit hands it over: premultiplied B, G, R, A bytes,
// rows top first, with a stride wider than the row so that a mix-up of the
// two shows.
struct Buffer {
  Buffer(int w, int h) : width(w), height(h), stride(w * 4 + 12), bytes(static_cast<std::size_t>(stride) * h, 0) {}
  std::uint8_t* Pixel(int x, int y) { return &bytes[static_cast<std::size_t>(y) * stride + x * 4]; }
  const std::uint8_t* Pixel(int x, int y) const { return &bytes[static_cast<std::size_t>(y) * stride + x * 4]; }
  void Apply(ShadowState& state, const ui::Rect& inset, const ui::Rect& dirty) {
    vector_ctrl::ApplyWindowShadow(bytes.data(), width, height, stride, inset, dirty, &state);
  }
  // The pixels only, without the padding at the end of each row.
  std::vector<std::uint8_t> Rows() const {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < height; ++y) out.insert(out.end(), Pixel(0, y), Pixel(0, y) + width * 4);
    return out;
  }
  int width;
  int height;
  int stride;
  std::vector<std::uint8_t> bytes;
};

// Draws random premultiplied pixels into `rect`, as the kit would.
void Draw(Buffer& buffer, const ui::Rect& rect, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = rect.top; y < rect.bottom; ++y) {
    for (int x = rect.left; x < rect.right; ++x) {
      std::uint8_t* p = buffer.Pixel(x, y);
      const int a = byte(random);
      p[kAlpha] = static_cast<std::uint8_t>(a);
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(a == 0 ? 0 : byte(random) % (a + 1));
    }
  }
}

void Fill(Buffer& buffer, const ui::Rect& rect, std::uint32_t argb) {
  for (int y = rect.top; y < rect.bottom; ++y) {
    for (int x = rect.left; x < rect.right; ++x) {
      std::uint8_t* p = buffer.Pixel(x, y);
      for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(argb >> (8 * k));
    }
  }
}

ShadowState MakeState(int radius, int blur = vector_ctrl::kDefaultBlurSize) {
  ShadowState state;
  state.radius = radius;
  state.blur = blur;
  return state;
}

const ui::Rect kInset = vector_ctrl::kShadowInsetAt96Dpi;

TEST(RoundRectCoverage, FourSamplesAtCornersEdgesAndInside) {
  // The card 10,10 80 x 60 with corners of 12, unless a case says other.
  struct Case {
    int x, y;
    float left, radius;
    int want;
    const char* where;
  } cases[] = {
      {50, 40, 10, 12, 255, "inside"},
      {11, 40, 10, 12, 255, "first whole pixel inside the left edge"},
      {0, 40, 10, 12, 0, "outside"},
      // An edge on a pixel boundary: samples 1/8 and 3/8 inside fall on the
      // half-pixel ramp, so the pixel just inside is not whole.
      {10, 40, 10, 12, 223, "left edge, inside"},
      {9, 40, 10, 12, 32, "left edge, outside"},
      {50, 10, 10, 12, 223, "top edge"},
      {50, 9, 10, 12, 32, "above the top edge"},
      {89, 40, 10, 12, 223, "right edge"},
      {90, 40, 10, 12, 32, "beyond the right edge"},
      {50, 69, 10, 12, 223, "bottom edge"},
      {50, 70, 10, 12, 32, "below the bottom edge"},
      {10, 40, 10.5f, 12, 128, "an edge through the pixel's middle"},
      {10, 10, 10, 12, 0, "cut-off corner"},
      {12, 12, 10, 12, 0, "outside the arc"},
      {13, 13, 10, 12, 121, "on the arc"},
      {14, 14, 10, 12, 255, "inside the arc"},
      {14, 12, 10, 12, 100, "arc, top left"},
      {12, 15, 10, 12, 222, "arc, top left"},
      {16, 11, 10, 12, 164, "arc, top left"},
      {11, 16, 10, 12, 162, "arc, top left"},
      {85, 12, 10, 12, 100, "arc, top right"},
      {86, 13, 10, 12, 121, "arc, top right"},
      {13, 66, 10, 12, 121, "arc, bottom left"},
      {85, 67, 10, 12, 100, "arc, bottom right"},
      {87, 64, 10, 12, 222, "arc, bottom right"},
      {10, 10, 10, 0, 199, "square corner"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector_ctrl::RoundRectCoverage(c.x, c.y, c.left, 10, 80, 60, c.radius), c.want)
        << c.where << " (" << c.x << ", " << c.y << ")";
  }
}

TEST(RoundRectCoverage, RadiusIsClampedToHalfTheSmallerSide) {
  EXPECT_EQ(vector_ctrl::ClampCornerRadius(1000, 40, 20), 10);
  EXPECT_EQ(vector_ctrl::ClampCornerRadius(-3, 40, 20), 0);
  EXPECT_EQ(vector_ctrl::ClampCornerRadius(7, 40, 20), 7);
  for (int y = -1; y <= 21; ++y) {
    for (int x = -1; x <= 41; ++x) {
      ASSERT_EQ(vector_ctrl::RoundRectCoverage(x, y, 0, 0, 40, 20, 1000),
                vector_ctrl::RoundRectCoverage(x, y, 0, 0, 40, 20, 10))
          << x << ", " << y;
      ASSERT_EQ(vector_ctrl::RoundRectCoverage(x, y, 0, 0, 40, 20, -5),
                vector_ctrl::RoundRectCoverage(x, y, 0, 0, 40, 20, 0))
          << x << ", " << y;
    }
  }
  // A stadium: the ends are half circles.
  EXPECT_EQ(vector_ctrl::RoundRectCoverage(0, 5, 0, 0, 40, 20, 1000), 26);
  EXPECT_EQ(vector_ctrl::RoundRectCoverage(1, 5, 0, 0, 40, 20, 1000), 207);
}

// The mask holds RoundRectCoverage of every pixel of the window, for cards
// of odd and even sizes, square, round and stadium corners.
TEST(WindowShadow, MaskIsTheCoverageOfEveryPixel) {
  struct Case {
    int w, h, radius;
    ui::Rect inset;
  } cases[] = {{80, 60, 16, kInset}, {81, 57, 7, kInset}, {50, 40, 0, kInset}, {47, 45, 1000, {3, 2, 4, 1}},
               {30, 30, 2, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    Buffer window(c.w, c.h);
    ShadowState state = MakeState(c.radius);
    window.Apply(state, c.inset, ui::Rect{0, 0, c.w, c.h});
    const float cw = static_cast<float>(c.w - c.inset.left - c.inset.right);
    const float ch = static_cast<float>(c.h - c.inset.top - c.inset.bottom);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        ASSERT_EQ(state.mask[y * c.w + x],
                  vector_ctrl::RoundRectCoverage(x, y, static_cast<float>(c.inset.left),
                                                 static_cast<float>(c.inset.top), cw, ch,
                                                 static_cast<float>(c.radius)))
            << c.w << " x " << c.h << " radius " << c.radius << " at " << x << ", " << y;
      }
    }
  }
}

// The shadow's shape takes the same clamped radius as the card's mask, so a
// radius beyond half the card changes neither.
TEST(WindowShadow, ShadowShapeAndMaskUseTheClampedRadius) {
  const int w = 80;
  const int h = 60;  // card 56 x 34: radius clamps to 17
  ShadowState huge = MakeState(1000);
  ShadowState half = MakeState(17);
  vector_ctrl::BuildShadowLayer(huge, w, h, kInset);
  vector_ctrl::BuildShadowLayer(half, w, h, kInset);
  EXPECT_EQ(huge.layer, half.layer);

  std::mt19937 random(7);
  Buffer a(w, h);
  Draw(a, ui::Rect{0, 0, w, h}, random);
  Buffer b = a;
  a.Apply(huge, kInset, ui::Rect{0, 0, w, h});
  b.Apply(half, kInset, ui::Rect{0, 0, w, h});
  EXPECT_EQ(huge.mask, half.mask);
  EXPECT_EQ(a.Rows(), b.Rows());
}

// The blur as the definition reads: each output is the truncated mean of
// the 2r + 1 values around it, indices clamped to the edge.
std::vector<std::uint8_t> DirectBoxBlur(std::vector<std::uint8_t> pixels, int w, int h, int r) {
  const int n = 2 * r + 1;
  for (int pass = 0; pass < 3; ++pass) {
    for (int axis = 0; axis < 2; ++axis) {
      const std::vector<std::uint8_t> before = pixels;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          int sum = 0;
          for (int k = -r; k <= r; ++k) {
            const int sx = axis == 0 ? std::clamp(x + k, 0, w - 1) : x;
            const int sy = axis == 1 ? std::clamp(y + k, 0, h - 1) : y;
            sum += before[(sy * w + sx) * 4 + kAlpha];
          }
          pixels[(y * w + x) * 4 + kAlpha] = static_cast<std::uint8_t>(sum / n);
        }
      }
    }
  }
  return pixels;
}

TEST(BoxBlurAlpha, MatchesADirectComputationAndLeavesColoursAlone) {
  struct Case {
    int w, h, radius;
  } cases[] = {{17, 11, 4}, {3, 5, 4}, {1, 1, 2}, {9, 9, 1}, {40, 2, 6}};
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const Case& c : cases) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(c.w) * c.h * 4);
    for (auto& p : pixels) p = static_cast<std::uint8_t>(byte(random));
    // A hard edge, where truncation and clamping matter most.
    for (int x = 0; x < c.w / 2; ++x) pixels[x * 4 + kAlpha] = 255;
    const std::vector<std::uint8_t> want = DirectBoxBlur(pixels, c.w, c.h, c.radius);
    vector_ctrl::BoxBlurAlpha(pixels.data(), c.w, c.h, c.radius);
    EXPECT_EQ(pixels, want) << c.w << " x " << c.h << " radius " << c.radius;
  }
  std::vector<std::uint8_t> untouched{1, 2, 3, 4, 5, 6, 7, 200};
  const auto before = untouched;
  vector_ctrl::BoxBlurAlpha(untouched.data(), 2, 1, 0);
  EXPECT_EQ(untouched, before) << "a radius below 1 blurs nothing";
}

// Repaints of parts, each redrawn by the kit over last time's output, end
// exactly where one full repaint of the same picture does: pixels outside a
// dirty part are never masked or shadowed a second time.
TEST(WindowShadow, DirtyRepaintsEqualAFullRepaintPixelForPixel) {
  const int w = 90;
  const int h = 70;
  const ui::Rect dirty_parts[] = {
      {30, 20, 50, 40},   // inside the card
      {0, 0, 30, 25},     // across the top left corner and the margin
      {70, 45, 95, 80},   // across the bottom right corner, beyond the window
      {-5, 30, 200, 33},  // a band across the whole width
  };
  std::mt19937 random(3);
  Buffer drawn(w, h);  // what the window drew, part by part
  Draw(drawn, ui::Rect{0, 0, w, h}, random);
  Buffer window = drawn;
  ShadowState state = MakeState(16);
  window.Apply(state, kInset, ui::Rect{0, 0, w, h});
  for (const ui::Rect& part : dirty_parts) {
    const ui::Rect clamped = part.Intersect(ui::Rect{0, 0, w, h});
    std::mt19937 same(static_cast<unsigned>(part.left * 1000 + part.top));
    Draw(drawn, clamped, same);
    std::mt19937 again(static_cast<unsigned>(part.left * 1000 + part.top));
    Draw(window, clamped, again);
    window.Apply(state, kInset, part);

    Buffer full = drawn;
    ShadowState fresh = MakeState(16);
    full.Apply(fresh, kInset, ui::Rect{0, 0, w, h});
    ASSERT_EQ(window.Rows(), full.Rows()) << "after repainting " << part.left << "," << part.top;
  }
}

// A new radius or inset reshapes the shadow and the mask, which changes
// composed pixels all over the window, also outside a small dirty part:
// those are composed again from the kept content.
TEST(WindowShadow, RebuiltMaskOrLayerRecomposesOutsideTheDirtyPart) {
  const int w = 90;
  const int h = 70;
  const ui::Rect part{30, 20, 50, 40};
  const ui::Rect other_inset{kInset.left + 3, kInset.top + 2, kInset.right + 1, kInset.bottom + 4};
  struct Case {
    const char* what;
    int radius;
    ui::Rect inset;
  } cases[] = {
      {"radius", 9, kInset},
      {"inset", 16, other_inset},
      {"both", 9, other_inset},
  };
  for (const Case& c : cases) {
    std::mt19937 random(7);
    Buffer drawn(w, h);
    Draw(drawn, ui::Rect{0, 0, w, h}, random);
    Buffer window = drawn;
    ShadowState state = MakeState(16);
    window.Apply(state, kInset, ui::Rect{0, 0, w, h});
    std::mt19937 same(11);
    Draw(drawn, part, same);
    std::mt19937 again(11);
    Draw(window, part, again);
    state.radius = c.radius;
    window.Apply(state, c.inset, part);

    ShadowState fresh = MakeState(c.radius);
    drawn.Apply(fresh, c.inset, ui::Rect{0, 0, w, h});
    EXPECT_EQ(window.Rows(), drawn.Rows()) << c.what;
  }
}

TEST(WindowShadow, EmptyOrWholeDirtyPartAndResizeTakeTheWholeBuffer) {
  std::mt19937 random(5);
  ShadowState state = MakeState(12);
  Buffer first(60, 50);
  Draw(first, ui::Rect{0, 0, 60, 50}, random);
  first.Apply(state, kInset, ui::Rect{0, 0, 60, 50});

  const auto expect_fresh = [&](Buffer& drawn, const ui::Rect& dirty, const char* what) {
    Buffer want = drawn;
    ShadowState fresh = MakeState(12);
    want.Apply(fresh, kInset, ui::Rect{0, 0, want.width, want.height});
    drawn.Apply(state, kInset, dirty);
    EXPECT_EQ(drawn.Rows(), want.Rows()) << what;
  };
  Buffer redrawn(60, 50);
  Draw(redrawn, ui::Rect{0, 0, 60, 50}, random);
  expect_fresh(redrawn, ui::Rect{}, "empty dirty part");
  Draw(redrawn, ui::Rect{0, 0, 60, 50}, random);
  expect_fresh(redrawn, ui::Rect{20, 60, 40, 70}, "dirty part outside the window");
  Draw(redrawn, ui::Rect{0, 0, 60, 50}, random);
  expect_fresh(redrawn, ui::Rect{-10, -10, 100, 100}, "dirty part beyond the whole window");
  Buffer resized(64, 52);
  Draw(resized, ui::Rect{0, 0, 64, 52}, random);
  expect_fresh(resized, ui::Rect{10, 10, 20, 20}, "first call after a resize");
  EXPECT_EQ(state.content_width, 64);
  EXPECT_EQ(state.layer_width, 64);
  EXPECT_EQ(state.mask_width, 64);
}

TEST(WindowShadow, CardShowsContentMarginShowsShadowCornersMix) {
  const int w = 100;
  const int h = 80;
  const ui::Rect card{kInset.left, kInset.top, w - kInset.right, h - kInset.bottom};
  const std::uint32_t kWhite = 0xFFFFFFFF;
  Buffer window(w, h);
  Fill(window, ui::Rect{0, 0, w, h}, kWhite);
  ShadowState state = MakeState(16);
  window.Apply(state, kInset, ui::Rect{0, 0, w, h});

  // Fully inside: the window's pixels unchanged.
  EXPECT_EQ(window.Pixel(50, 40)[kAlpha], 255);
  EXPECT_EQ(window.Pixel(50, 40)[0], 255);
  // Fully outside: the shadow only, black with some alpha, fading out
  // within the margin.
  const std::uint8_t* below = window.Pixel(50, card.bottom + 2);
  EXPECT_EQ(below[0], 0);
  EXPECT_GT(below[kAlpha], 0);
  EXPECT_EQ(window.Pixel(0, 40)[kAlpha], 0);
  EXPECT_EQ(window.Pixel(50, h - 1)[kAlpha], 0);
  // The shape lies one pixel lower, so the shadow is stronger below the
  // card than at the same distance above it.
  EXPECT_GT(window.Pixel(50, card.bottom + 2)[kAlpha], window.Pixel(50, card.top - 3)[kAlpha]);
  // On the rounded corner: white content weighted by coverage over shadow.
  const int c = vector_ctrl::RoundRectCoverage(card.left + 4, card.top + 4, card.left, card.top, card.width(),
                                               card.height(), 16);
  ASSERT_GT(c, 0);
  ASSERT_LT(c, 255);
  const std::uint8_t* corner = window.Pixel(card.left + 4, card.top + 4);
  const std::uint8_t* shadow = &state.layer[((card.top + 4) * w + card.left + 4) * 4];
  EXPECT_EQ(corner[0], (255 * c + 127) / 255 + (shadow[0] * (255 - c) + 127) / 255);
  EXPECT_EQ(corner[kAlpha], (255 * c + 127) / 255 + (shadow[kAlpha] * (255 - c) + 127) / 255);
  for (std::size_t i = 0; i < window.bytes.size(); i += 4) {
    ASSERT_LE(window.bytes[i], window.bytes[i + kAlpha]) << "stays premultiplied at byte " << i;
  }
}

TEST(WindowShadow, ShadowTakesItsColourPremultiplied) {
  ShadowState state = MakeState(8);
  state.colour = 0x80FF8040;
  vector_ctrl::BuildShadowLayer(state, 60, 50, kInset);
  // Away from the card, which fades the shadow next to it.
  const ui::Rect near_card{kInset.left - 1, kInset.top - 1, 60 - kInset.right + 1, 50 - kInset.bottom + 1};
  int seen = 0;
  for (std::size_t i = 0; i < state.layer.size(); i += 4) {
    const int a = state.layer[i + kAlpha];
    const int x = static_cast<int>(i / 4 % 60);
    const int y = static_cast<int>(i / 4 / 60);
    if (a == 0 || near_card.Contains(x, y)) continue;
    ++seen;
    ASSERT_EQ(state.layer[i + 2], a * 0xFF / 255);
    ASSERT_EQ(state.layer[i + 1], a * 0x80 / 255);
    ASSERT_EQ(state.layer[i + 0], a * 0x40 / 255);
  }
  EXPECT_GT(seen, 0);
}

TEST(WindowShadow, NoBlurMeansNoShadowButRoundedCorners) {
  const int w = 60;
  const int h = 50;
  Buffer window(w, h);
  Fill(window, ui::Rect{0, 0, w, h}, 0xFFFFFFFF);
  ShadowState state = MakeState(10, 0);
  window.Apply(state, kInset, ui::Rect{0, 0, w, h});
  EXPECT_EQ(window.Pixel(30, h - kInset.bottom + 1)[kAlpha], 0) << "no shadow below the card";
  EXPECT_EQ(window.Pixel(kInset.left, kInset.top)[kAlpha], 0) << "the corner is cut";
  const int c = vector_ctrl::RoundRectCoverage(kInset.left + 1, kInset.top + 2, kInset.left, kInset.top,
                                               w - kInset.left - kInset.right, h - kInset.top - kInset.bottom, 10);
  EXPECT_EQ(window.Pixel(kInset.left + 1, kInset.top + 2)[kAlpha], c) << "white weighted by coverage alone";
}

TEST(WindowShadow, NoCardLeavesThePixelsAsDrawn) {
  std::mt19937 random(9);
  Buffer window(30, 20);
  Draw(window, ui::Rect{0, 0, 30, 20}, random);
  const Buffer before = window;
  ShadowState state = MakeState(16);
  window.Apply(state, ui::Rect{12, 10, 18, 10}, ui::Rect{0, 0, 30, 20});
  EXPECT_EQ(window.bytes, before.bytes);
  vector_ctrl::ApplyWindowShadow(window.bytes.data(), 30, 20, window.stride, kInset, ui::Rect{0, 0, 30, 20}, nullptr);
  EXPECT_EQ(window.bytes, before.bytes) << "no state";
}

TEST(WindowShadow, ResetRemovesTheHookAndForgetsTheBuffers) {
  ui::PaintManager manager;
  manager.Resize(60, 50);
  manager.SetLayeredInset(kInset);
  ShadowState state = MakeState(12);
  state.paint_manager = &manager;
  manager.SetPostRenderHook(&vector_ctrl::ApplyWindowShadow, &state);
  manager.Render();
  ASSERT_EQ(state.content_width, 60) << "the kit called the hook";
  ASSERT_EQ(state.mask_radius, 12);

  state.Reset();
  EXPECT_EQ(manager.GetPostRenderHook(), nullptr);
  EXPECT_EQ(manager.GetPostRenderContext(), nullptr);
  EXPECT_EQ(state.paint_manager, nullptr);
  EXPECT_EQ(state.window, nullptr);
  EXPECT_EQ(state.layer.capacity(), 0u);
  EXPECT_EQ(state.mask.capacity(), 0u);
  EXPECT_EQ(state.content.capacity(), 0u);
  EXPECT_EQ(state.layer_width + state.layer_height + state.mask_width + state.mask_height + state.content_width +
                state.content_height,
            0);
  EXPECT_EQ(state.mask_radius, -1);
  EXPECT_EQ(state.layer_radius, -1);
  EXPECT_EQ(state.mask_inset, kInset) << "the recorded insets stay";
  EXPECT_EQ(state.layer_inset, kInset);

  // The next call builds everything again.
  Buffer window(60, 50);
  window.Apply(state, kInset, ui::Rect{});
  EXPECT_EQ(state.mask_radius, 12);
  EXPECT_FALSE(state.layer.empty());
}

// A window of the kit: a white card with a coloured block in its top left
// corner and a band along its bottom, both reaching into the rounded
// corners.
std::unique_ptr<ui::Container> MakeCard(ui::Argb block_colour) {
  auto root = std::make_unique<ui::Container>();
  root->SetBkColor(0xFFFFFFFF);
  auto block = std::make_unique<ui::Control>();
  block->SetName("block");
  block->SetFloat(true);
  block->SetFloatPos(ui::Rect{0, 0, 60, 40});
  block->SetBkColor(block_colour);
  root->Add(std::move(block));
  auto band = std::make_unique<ui::Control>();
  band->SetFloat(true);
  band->SetFloatPos(ui::Rect{0, 100, 216, 134});
  band->SetBkColor(0xFF2060C0);
  root->Add(std::move(band));
  return root;
}

// The window as the installer's windows set it up: inset and radius scaled.
void SetUpShadowedWindow(ui::PaintManager& manager, ShadowState& state, int dpi, ui::Argb block_colour) {
  manager.SetScale(ui::MulDiv(dpi, 100, 96));
  const ui::Rect& i = vector_ctrl::kShadowInsetAt96Dpi;
  manager.SetLayeredInset(ui::Rect{ui::MulDiv(i.left, dpi, 96), ui::MulDiv(i.top, dpi, 96),
                                   ui::MulDiv(i.right, dpi, 96), ui::MulDiv(i.bottom, dpi, 96)});
  manager.Resize(ui::MulDiv(240, dpi, 96), ui::MulDiv(160, dpi, 96));
  manager.AttachRoot(MakeCard(block_colour));
  state.paint_manager = &manager;
  state.radius = ui::MulDiv(vector_ctrl::kMainWindowCornerRadiusAt96Dpi, dpi, 96);
  manager.SetPostRenderHook(&vector_ctrl::ApplyWindowShadow, &state);
}

std::vector<std::uint8_t> BufferBytes(ui::PaintManager& manager) {
  cairo_surface_t* surface = manager.surface();
  cairo_surface_flush(surface);
  const std::uint8_t* data = cairo_image_surface_get_data(surface);
  return std::vector<std::uint8_t>(data, data + cairo_image_surface_get_stride(surface) *
                                                    cairo_image_surface_get_height(surface));
}

TEST(WindowShadow, KitWindowRepaintOfOneControlEqualsAFreshWindow) {
  ui::PaintManager window;
  ShadowState state;
  SetUpShadowedWindow(window, state, 96, 0xFFE06020);
  window.Render();
  window.FindControl("block")->SetBkColor(0xFF20A040);
  const ui::Rect drawn = window.Render();
  ASSERT_FALSE(drawn.empty());
  ASSERT_NE(drawn, (ui::Rect{0, 0, window.GetSize().cx, window.GetSize().cy})) << "only the block was repainted";

  ui::PaintManager fresh;
  ShadowState fresh_state;
  SetUpShadowedWindow(fresh, fresh_state, 96, 0xFF20A040);
  fresh.Render();
  EXPECT_EQ(BufferBytes(window), BufferBytes(fresh));
  state.Reset();
  fresh_state.Reset();
}

TEST(WindowShadow, KitWindowMatchesGoldenAt96And144Dpi) {
  test_support::TempDir dir("window-shadow");
  for (int dpi : {96, 144}) {
    ui::PaintManager window;
    ShadowState state;
    SetUpShadowedWindow(window, state, dpi, 0xFFE06020);
    const std::string name = "window_shadow_" + std::to_string(dpi) + ".png";
    ASSERT_TRUE(window.SaveToPng((dir.path() / name).string()));
    ui_test::ExpectMatchesGoldenIn("tests/vector_ctrl/golden", dir.path() / name, name);
    state.Reset();
  }
}

}  // namespace

#pragma once
// The UI kit tests' own skin: a small layout with every control kind and
// the markup cases, two images drawn with cairo, zipped by 7zz (an outside
// program, so the kit's reader meets a zip it did not write), and a private
// fontconfig set holding only DejaVu Sans, so the pictures do not depend on
// the machine's fonts.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ui/geometry.h"

namespace ui_test {

// Makes the skin zip in `folder` (with `extra_layouts` files added: name ->
// text), loads it as the process-wide skin and sets the private font set.
void LoadTestSkin(const std::filesystem::path& folder,
                  const std::vector<std::pair<std::string, std::string>>& extra_layouts = {});

// The kit's layout of the tests.
inline constexpr const char* kControlsLayout = "controls.xml";

// Compares a PNG with the golden of `name` under tests/ui/golden; with
// PELRIN_UPDATE_GOLDENS=1 the golden is written instead. The pictures match
// by the rule of support/golden_png.h (a few differing pixels in all and in
// any 16 by 16 block, a channel's anti-aliasing aside).
void ExpectMatchesGolden(const std::filesystem::path& png, const std::string& name);
// The same with the goldens in `golden_folder` (a folder of the checkout,
// relative to its root, such as "tests/vector_ctrl/golden").
void ExpectMatchesGoldenIn(const std::filesystem::path& golden_folder, const std::filesystem::path& png,
                           const std::string& name);

}  // namespace ui_test

/*
 * Builds the UI tests' skin and installs it for the whole process. LoadTestSkin writes the
 * controls layout and any extra layouts, draws the two images the layout names with cairo, zips
 * the folder with the external 7zz, reads the zip back into memory, opens it as the kit's skin
 * archive and then swaps in a font set holding only two DejaVu Sans files. The golden helpers pass
 * a PNG and a golden folder on to support/golden_png.h. The LeakSanitizer hook keeps the listed
 * libraries' caches out of leak reports.
 */
#include "support/test_skin.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/golden_png.h"
#include "support/temp_dir.h"
#include "ui/font_config.h"
#include "ui/skin_archive.h"

// fontconfig, pango, glib and SDL keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this at start-up: one suppression per line, each matching a leak whose
  // allocation stack passes through a library of that name.
  return "leak:libfontconfig\nleak:libpango\nleak:libglib\nleak:libgobject\nleak:libharfbuzz\n"
         "leak:libcairo\nleak:libSDL2\nleak:libX11\nleak:libXext\nleak:libdbus\nleak:libpixman\nleak:libfreetype\n"
         "leak:libLLVM\nleak:libGLX\nleak:libEGL\nleak:libGL\n";
}

namespace ui_test {
namespace {

// The image paths name the two PNGs that LoadTestSkin draws, and the fonts name the only family
// the private font set holds. The markup label's tags are written as entities, so the XML reader
// hands them to the label as text.
constexpr const char* kControls = R"(<?xml version="1.0" encoding="UTF-8"?>
<Window size="320,260" caption="0,0,0,30" bktrans="true" maxinfo="320,300" roundcorner="0,0" showshadow="false">
  <Font id="0" name="DejaVu Sans" size="14"/>
  <Font id="1" name="DejaVu Sans" size="12" bold="true"/>
  <Default name="Label" value="textcolor=&quot;#FF202020&quot; font=&quot;0&quot;"/>
  <VerticalLayout name="root" bkcolor="#FFF4F6FA" inset="8,8,8,8" childpadding="4">
    <HorizontalLayout name="row" height="28">
      <Button name="ok_btn" width="80" text="OK" font="1" textcolor="#FFFFFFFF" bkcolor="#FF2060C0" borderround="8,8"/>
      <Option name="check" width="20" padding="8,4,0,4" bkimage="img/box.png" selectedimage="img/tick.png"/>
      <Label name="check_label" text="Accept" padding="4,0,0,0"/>
      <Button name="off_btn" width="60" text="Off" enabled="false" bkcolor="#FFDDDDDD" disabledtextcolor="#FF909090"/>
    </HorizontalLayout>
    <Label name="wrap_label" height="52" wordbreak="true" align="top" text="A long line of text that the label must wrap onto more lines"/>
    <Label name="markup_label" height="40" showhtml="true" align="top" textcolor="#FF000000" text="plain &lt;c #FFE02020&gt;red&lt;/c&gt;&lt;n&gt;&lt;b&gt;bold&lt;/b&gt; next"/>
    <Edit name="path_edit" height="28" text="C:\Pelrin" textpadding="8,0,8,0" bkcolor="#FFE8E8E8" borderround="12,12" font="0" enabled="false" disabledtextcolor="#A60F0F0F"/>
    <Progress name="bar" height="6" min="0" max="100" value="40" forecolor="#FF000000" bkcolor="#FFCCCCCC" borderround="4,4"/>
    <Container name="box" height="40" bkimage="file='img/box.png' dest='270,4,302,36'">
      <Control name="float_ctrl" float="true" pos="10,5,40,35" bkcolor="#FF40A040"/>
      <Label name="hidden_label" float="true" pos="50,5,150,35" visible="false" text="hidden" bkcolor="#FFFF0000"/>
      <Disc name="custom_ctrl" float="true" pos="200,5,230,35"/>
      <Mystery name="unknown_ctrl"/>
    </Container>
  </VerticalLayout>
</Window>
)";

// Draws a size-by-size square inset one pixel and outlined in grey: white, or blue with a white
// check mark when `tick`. fill_preserve keeps the rectangle's path, so the stroke outlines the
// same box. For size 16 the check runs through (4, 8), (7.2, 11.2) and (12.48, 4.8).
void WritePng(const std::filesystem::path& path, int size, bool tick) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, tick ? 0.06 : 1, tick ? 0.5 : 1, tick ? 1 : 1, 1);
  cairo_rectangle(cr, 1, 1, size - 2, size - 2);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 0.8, 0.8, 0.8, 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  if (tick) {
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, size * 0.25, size * 0.5);
    cairo_line_to(cr, size * 0.45, size * 0.7);
    cairo_line_to(cr, size * 0.78, size * 0.3);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

// A missing file leaves the stream failed and yields an empty string.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ASSERT_TRUE returns from this function when a font cannot be added, so the kit's font set then
// stays as it was.
void UsePrivateFonts() {
  FcConfig* config = FcConfigCreate();
  for (const char* file : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}) {
    ASSERT_TRUE(FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file))) << file;
  }
  ui::SetPrivateFontConfig(config);
  FcConfigDestroy(config);
}

}  // namespace

void LoadTestSkin(const std::filesystem::path& folder,
                  const std::vector<std::pair<std::string, std::string>>& extra_layouts) {
  // The zip goes beside the content folder, not inside it, so zipping "." does not take in the
  // archive itself.
  const auto content = folder / "skin";
  std::filesystem::create_directories(content / "img");
  // A byte-order mark, as the product's layouts carry.
  test_support::WriteFile(content / kControlsLayout, std::string("\xEF\xBB\xBF") + kControls);
  for (const auto& [name, text] : extra_layouts) test_support::WriteFile(content / name, text);
  WritePng(content / "img" / "box.png", 16, false);
  WritePng(content / "img" / "tick.png", 16, true);
  const auto zip = folder / "skin.zip";
  // Run from inside the content folder so the entries are stored as controls.xml and img/..., with
  // 7zz's progress and output silenced. Any non-zero exit fails the test.
  ASSERT_EQ(test_support::RunCommand("cd '" + content.string() + "' && 7zz a -tzip -bd -bso0 '" + zip.string() +
                                     "' . >/dev/null"),
            0);
  const std::string bytes = ReadAll(zip);
  std::string error;
  // The kit opens the bytes from memory, not the file. On failure the assertion shows the error
  // text and returns before the skin or the fonts are set.
  auto skin = ui::SkinArchive::OpenFromMemory("membuffer", std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                              &error);
  ASSERT_NE(skin, nullptr) << error;
  ui::SetSkinArchive(skin);
  UsePrivateFonts();
}

void ExpectMatchesGolden(const std::filesystem::path& png, const std::string& name) {
  ExpectMatchesGoldenIn("tests/ui/golden", png, name);
}

void ExpectMatchesGoldenIn(const std::filesystem::path& golden_folder, const std::filesystem::path& png,
                           const std::string& name) {
  test_support::ExpectMatchesGoldenPng(png, golden_folder.string(), name);
}

}  // namespace ui_test

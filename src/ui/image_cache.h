#pragma once
// Images of a window: PNG files of the skin archive by their path inside it
// ("img/bkg_main.png"), or files on disk by a Windows path ("C:\...\a.png"),
// decoded once into premultiplied cairo surfaces and kept until the window
// goes. An image that cannot be read is remembered as missing and drawn as
// nothing, as the window kit drew nothing for it.
//
// Threads: the window's thread only.
#include <cairo.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/geometry.h"

namespace ui {

class SkinArchive;

// An image attribute: a bare file name or "file='x' dest='l,t,r,b'
// source='l,t,r,b' fade='255'" (dest in layout units from the control's top
// left, source in image pixels).
struct ImageSpec {
  std::string file;
  std::optional<Rect> dest;
  std::optional<Rect> source;
  int fade = 255;
};
[[nodiscard]] std::optional<ImageSpec> ParseImageSpec(std::string_view text);

// The image attribute that names the file `file` as it is: the bare name,
// or file='...' (file="...") when the name holds '=' (and a quote); empty
// when it holds both quotes and '='.
[[nodiscard]] std::string ImageAttributeOfFile(std::string_view file);

// Whether the image file at the Windows path `file` (UTF-8) is one the kit
// draws: it exists and decodes as a PNG. Any thread.
[[nodiscard]] bool ImageFileDecodes(const std::string& file);

class ImageCache {
 public:
  ImageCache() = default;
  ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The decoded image, owned by the cache; null when it cannot be read.
  [[nodiscard]] cairo_surface_t* Get(const std::string& file);
  // Draws `spec` into `control_rect` (buffer pixels) at `scale_percent`.
  void Draw(cairo_t* cr, const ImageSpec& spec, const Rect& control_rect, int scale_percent);
  void Clear();

 private:
  std::map<std::string, cairo_surface_t*> images_;
};

}  // namespace ui

/*
 * Turns image attributes into drawn pixels. ParseImageSpec reads the attribute. ImageCache::Get
 * decodes each file once through LoadImage and keeps the surface. LoadImage reads a Windows
 * absolute path from the host disk and any other name from the skin archive, then decodes the
 * bytes as a PNG from memory. Draw stretches the source rectangle of the surface onto the
 * destination inside the control.
 */
#include "ui/image_cache.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/no_follow_file.h"
#include "platform/paths.h"
#include "ui/attribute_text.h"
#include "ui/skin_archive.h"

namespace ui {
namespace {

struct PngSource {
  const std::string* bytes;
  size_t cursor = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<PngSource*>(closure);
  // A read that would run past the end fails instead of returning fewer bytes, so cairo reports
  // truncated data as an error surface.
  if (src->bytes->size() - src->cursor < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, src->bytes->data() + src->cursor, length);
  src->cursor += length;
  return CAIRO_STATUS_SUCCESS;
}

bool IsWindowsAbsolute(std::string_view file) {
  return file.size() > 2 && file[1] == ':' && (file[2] == '\\' || file[2] == '/');
}

std::optional<std::string> ReadHostFile(const std::filesystem::path& path) {
  platform::RegularFileStream in(path, std::ios::binary | std::ios::in);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The decoded image of a Windows path or a skin entry; null when it cannot
// be read or is no PNG.
cairo_surface_t* LoadImage(const std::string& file) {
  std::optional<std::string> bytes;
  if (IsWindowsAbsolute(file)) {
    if (auto host = platform::ToHostPath(file)) bytes = ReadHostFile(*host);
  } else if (auto skin = GetSkinArchive()) {
    bytes = skin->Read(file);
  }
  if (!bytes) return nullptr;
  PngSource src{&*bytes};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(&ReadPng, &src);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return surface;
}

}  // namespace

std::string ImageAttributeOfFile(std::string_view file) {
  // Only a name holding '=' needs quoting, because ParseImageSpec reads any text with '=' as an
  // attribute list; for example, "a=b.png" becomes file='a=b.png'.
  if (file.find('=') == std::string_view::npos) return std::string(file);
  if (file.find('\'') == std::string_view::npos) return "file='" + std::string(file) + "'";
  if (file.find('"') == std::string_view::npos) return "file=\"" + std::string(file) + "\"";
  // A name with '=' and both kinds of quote cannot be quoted at all.
  return std::string();
}

bool ImageFileDecodes(const std::string& file) {
  if (!IsWindowsAbsolute(file)) return false;
  cairo_surface_t* surface = LoadImage(file);
  if (surface == nullptr) return false;
  cairo_surface_destroy(surface);
  return true;
}

std::optional<ImageSpec> ParseImageSpec(std::string_view text) {
  ImageSpec spec;
  if (text.find('=') == std::string_view::npos) {
    spec.file = std::string(text);
    return spec.file.empty() ? std::nullopt : std::optional<ImageSpec>(spec);
  }
  auto pairs = ParseAttributeList(text);
  if (!pairs) return std::nullopt;
  for (const auto& [name, value] : *pairs) {
    if (name == "file" || name == "res") spec.file = value;
    if (name == "dest") spec.dest = ParseRect(value);
    if (name == "source") spec.source = ParseRect(value);
    // A fade that does not parse as an integer counts as fully opaque.
    if (name == "fade") spec.fade = ParseInt(value).value_or(255);
  }
  if (spec.file.empty()) return std::nullopt;
  return spec;
}

ImageCache::~ImageCache() { Clear(); }

void ImageCache::Clear() {
  for (auto& [name, surface] : images_) {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
  images_.clear();
}

cairo_surface_t* ImageCache::Get(const std::string& file) {
  auto it = images_.find(file);
  if (it != images_.end()) return it->second;
  cairo_surface_t* surface = LoadImage(file);
  // A null result is stored too, so a file that failed to load is not read again until Clear.
  images_[file] = surface;
  return surface;
}

void ImageCache::Draw(cairo_t* cr, const ImageSpec& spec, const Rect& control_rect, int scale_percent) {
  cairo_surface_t* image = Get(spec.file);
  if (image == nullptr) return;
  const int image_w = cairo_image_surface_get_width(image);
  const int image_h = cairo_image_surface_get_height(image);
  Rect source = spec.source.value_or(Rect{0, 0, image_w, image_h});
  // For example, a source of 0,0,50,50 on a 40x30 image is cut to 0,0,40,30.
  source = source.Intersect(Rect{0, 0, image_w, image_h});
  Rect dest = control_rect;
  if (spec.dest) {
    // dest is in layout units from the control's top left. At 150 percent, 10,10,30,30 becomes
    // 15,15,45,45; it is then moved by the control's origin and cut to the control.
    dest = Rect{MulDiv(spec.dest->left, scale_percent, 100), MulDiv(spec.dest->top, scale_percent, 100),
                MulDiv(spec.dest->right, scale_percent, 100), MulDiv(spec.dest->bottom, scale_percent, 100)}
               .Offset(control_rect.left, control_rect.top)
               .Intersect(control_rect);
  }
  // This check also keeps the scale below from dividing by a zero source width or height.
  if (source.empty() || dest.empty()) return;
  cairo_save(cr);
  cairo_rectangle(cr, dest.left, dest.top, dest.width(), dest.height());
  cairo_clip(cr);
  cairo_translate(cr, dest.left, dest.top);
  cairo_scale(cr, double(dest.width()) / source.width(), double(dest.height()) / source.height());
  // Placing the surface at minus the source origin puts source.left, source.top at dest's top
  // left, and the scale stretches the source to fill dest.
  cairo_set_source_surface(cr, image, -source.left, -source.top);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // PAD repeats the edge pixels, so the filter does not fade the image border into transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  // A fade of 255 or more paints opaque. Lower values give an alpha of fade/255; for example, 128
  // gives about 0.5.
  if (spec.fade >= 255) {
    cairo_paint(cr);
  } else {
    cairo_paint_with_alpha(cr, spec.fade / 255.0);
  }
  cairo_restore(cr);
}

}  // namespace ui

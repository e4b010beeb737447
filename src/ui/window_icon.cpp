/*
 * Decodes icon images stored as PNG or as 32-bit DIBs into straight-ARGB IconImage values.
 * SurfaceFromBytes chooses the decoder by the PNG signature and returns a premultiplied cairo
 * surface. LoadIconResource and LoadIconFile first pick one image for the requested size through
 * LookupIconIdFromDirectoryEx, decode it, scale it to exactly cx by cy with ScaledTo, and convert
 * it with FromSurface. Each path destroys the surface it holds once the surface is converted.
 * Failures return nullopt, and the loaders log most of them.
 */
#include "ui/window_icon.h"

#include <cairo.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "base/logger.h"
#include "platform/icon_directory.h"
#include "platform/no_follow_file.h"
#include "platform/resources.h"

namespace ui {
namespace {

// This is the smallest header accepted. Larger headers are also accepted; the pixels start right
// after the header, whatever its size.
constexpr std::size_t kBitmapInfoHeaderBytes = 40;
constexpr std::uint32_t kBiRgb = 0;
constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Little-endian reads; the caller must have checked that the bytes are there.
std::uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Le32(const unsigned char* p) { return Le16(p) | (Le16(p + 2) << 16); }

struct ByteSource {
  std::string_view bytes;
  std::size_t cursor = 0;
};

// Feeds cairo's PNG reader from memory. A request longer than what remains fails, so a truncated
// PNG ends in a read error rather than a read past the end.
cairo_status_t ReadBytes(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<ByteSource*>(closure);
  // The cursor only advances by lengths that were copied, so it never passes the size and the
  // subtraction cannot wrap.
  if (src->bytes.size() - src->cursor < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, src->bytes.data() + src->cursor, length);
  src->cursor += length;
  return CAIRO_STATUS_SUCCESS;
}

// Premultiplied cairo pixels to straight ARGB.
IconImage FromSurface(cairo_surface_t* surface) {
  // Pending drawing is flushed before the pixel data is read directly.
  cairo_surface_flush(surface);
  IconImage image;
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows are packed without the surface's stride padding.
  image.argb.resize(static_cast<std::size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const std::uint32_t p = row[x];
      const std::uint32_t a = p >> 24;
      std::uint32_t out = 0;
      if (a != 0) {
        // Un-premultiplies with rounding: alpha 128 and stored channel 64 give (64 × 255 + 64) /
        // 128 = 128. Pixels with alpha 0 become all zero.
        auto un = [a](std::uint32_t c) { return (c * 255 + a / 2) / a; };
        out = (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
      }
      image.argb[static_cast<std::size_t>(y) * image.width + x] = out;
    }
  }
  return image;
}

// A premultiplied surface of a 32-bit DIB; null when the bytes are no such
// bitmap.
cairo_surface_t* SurfaceFromDib(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < kBitmapInfoHeaderBytes) return nullptr;
  const std::uint32_t header = Le32(p);
  const auto width = static_cast<std::int32_t>(Le32(p + 4));
  const auto doubled_height = static_cast<std::int32_t>(Le32(p + 8));
  const std::uint32_t bit_count = Le16(p + 14);
  const std::uint32_t compression = Le32(p + 16);
  // Width is limited to 1024 and the doubled height to 2048, and the header size must fit inside
  // the bytes.
  if (header < kBitmapInfoHeaderBytes || header > bytes.size() || bit_count != 32 || compression != kBiRgb ||
      width <= 0 || width > 1024 || doubled_height <= 0 || doubled_height > 2048) {
    return nullptr;
  }
  // The height field counts the colour rows plus the mask rows, so 64 means 32 rows of pixels.
  const int height = doubled_height / 2;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  // Mask rows use one bit per pixel and are padded to 32 bits: a width of 48 gives (48 + 31) / 32
  // = 2 words, which is 8 bytes a row.
  const std::size_t mask_row_bytes = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  const std::size_t pixels_at = header;
  // The colour rows are required; the mask is used only when all of its rows are present.
  if (bytes.size() < pixels_at + row_bytes * height) return nullptr;
  const bool has_mask = bytes.size() >= pixels_at + row_bytes * height + mask_row_bytes * height;
  bool any_alpha = false;
  // If any alpha byte is non-zero, the alpha channel is used as it is. Otherwise transparency
  // comes from the mask, or every pixel is opaque when there is no mask.
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height && !any_alpha; ++i) {
    any_alpha = p[pixels_at + i * 4 + 3] != 0;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  unsigned char* out = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    const int source_row = height - 1 - y;  // bottom first
    const unsigned char* in = p + pixels_at + row_bytes * source_row;
    const unsigned char* mask = p + pixels_at + row_bytes * height + mask_row_bytes * source_row;
    auto* dest = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      std::uint32_t a = in[x * 4 + 3];
      if (!any_alpha) {
        // Mask bits run from the high bit down: pixel 10 is bit 0x80 >> 2 = 0x20 of byte 1, and a
        // set bit makes it transparent.
        const bool transparent = has_mask && (mask[x / 8] & (0x80 >> (x % 8))) != 0;
        a = transparent ? 0 : 255;
      }
      // Cairo's ARGB32 is premultiplied, so each channel is scaled by alpha with rounding. The
      // source bytes are in blue, green, red, alpha order.
      auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      dest[x] = (a << 24) | (pre(in[x * 4 + 2]) << 16) | (pre(in[x * 4 + 1]) << 8) | pre(in[x * 4]);
    }
  }
  // Tells cairo that its data was written directly.
  cairo_surface_mark_dirty(surface);
  return surface;
}

cairo_surface_t* SurfaceFromBytes(std::string_view bytes) {
  // Anything without the PNG signature goes to the DIB parser, which rejects what it cannot read.
  if (bytes.size() >= sizeof kPngSignature && std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0) {
    ByteSource src{bytes};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(&ReadBytes, &src);
    // On failure cairo returns an error surface rather than null, so the status is checked and
    // that surface is destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return nullptr;
    }
    return surface;
  }
  return SurfaceFromDib(bytes);
}

// The surface at exactly cx by cy (the given one is taken over).
cairo_surface_t* ScaledTo(cairo_surface_t* surface, int cx, int cy) {
  // A surface already at the target size is returned as it is, without a copy.
  if (cairo_image_surface_get_width(surface) == cx && cairo_image_surface_get_height(surface) == cy) return surface;
  cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cx, cy);
  cairo_t* cr = cairo_create(scaled);
  // Each axis is scaled separately: 48 × 48 down to 32 × 32 scales by 2/3 both ways.
  cairo_scale(cr, static_cast<double>(cx) / cairo_image_surface_get_width(surface),
              static_cast<double>(cy) / cairo_image_surface_get_height(surface));
  cairo_set_source_surface(cr, surface, 0, 0);
  // The filter applies to the pattern that set_source_surface has just installed, so it must be
  // set after that call.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return scaled;
}

}  // namespace

// No scaling here: the image keeps its stored size.
std::optional<IconImage> DecodeIconImage(std::string_view bytes) {
  cairo_surface_t* surface = SurfaceFromBytes(bytes);
  if (surface == nullptr) return std::nullopt;
  IconImage image = FromSurface(surface);
  cairo_surface_destroy(surface);
  return image;
}

std::optional<IconImage> LoadIconResource(std::uint16_t group_id, int cx, int cy) {
  using namespace platform;
  const HMODULE module = GetModuleHandleW(nullptr);
  const HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(group_id), RT_GROUP_ICON);
  // A missing group and a non-positive size both end here.
  if (group == nullptr || cx <= 0 || cy <= 0) {
    LogFormat("ui: icon group {} not found")(group_id);
    return std::nullopt;
  }
  const void* group_bytes = LockResource(LoadResource(module, group));
  // An id of 0 means that the directory offered no image for the size.
  const std::uint16_t id = LookupIconIdFromDirectoryEx(group_bytes, SizeofResource(module, group), cx, cy);
  const HRSRC icon = id == 0 ? nullptr : FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON);
  if (icon == nullptr) {
    LogFormat("ui: icon group {} has no image for {}x{}")(group_id, cx, cy);
    return std::nullopt;
  }
  const auto* data = static_cast<const char*>(LockResource(LoadResource(module, icon)));
  // The resource's own size bounds the view, so the decoders never read past the image.
  cairo_surface_t* surface = SurfaceFromBytes(std::string_view(data, SizeofResource(module, icon)));
  if (surface == nullptr) {
    LogFormat("ui: icon image {} does not decode")(id);
    return std::nullopt;
  }
  // ScaledTo takes ownership, so assigning its result back keeps exactly one owner.
  surface = ScaledTo(surface, cx, cy);
  IconImage image = FromSurface(surface);
  cairo_surface_destroy(surface);
  return image;
}

std::optional<IconImage> LoadIconFile(const std::filesystem::path& file, int cx, int cy) {
  // An .ico file: the 6-byte header, 16-byte entries (the group's 14-byte
  // entry with a 4-byte file offset in place of the 2-byte resource id),
  // then the images. The entries are rewritten as a group directory with
  // ids 1, 2, ... so that the image is chosen as for a resource.
  platform::RegularFileStream in(file, std::ios::binary | std::ios::in);
  // The whole file is read; a file that cannot be read leaves this empty and fails the header
  // check below.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  constexpr std::size_t kHeader = 6, kFileEntry = 16, kGroupEntry = 14;
  // The header must have reserved field 0 and type 1 (icon).
  if (cx <= 0 || cy <= 0 || bytes.size() < kHeader || Le16(p) != 0 || Le16(p + 2) != 1) {
    LogFormat("ui: {} is no icon file")(file.string());
    return std::nullopt;
  }
  const std::size_t count = Le16(p + 4);
  // All of the directory entries must lie within the file.
  if (bytes.size() < kHeader + count * kFileEntry) return std::nullopt;
  std::string group(bytes.substr(0, kHeader));
  for (std::size_t i = 0; i < count; ++i) {
    const char* entry = bytes.data() + kHeader + i * kFileEntry;
    // The first 12 bytes of a file entry match a group entry; the file offset is replaced by the
    // id. Three entries give a group of 6 + 3 × 14 = 48 bytes.
    group.append(entry, 12);
    // Ids start at 1, so id - 1 finds the file entry again below.
    const auto id = static_cast<std::uint16_t>(i + 1);
    group.push_back(static_cast<char>(id & 0xFF));
    group.push_back(static_cast<char>(id >> 8));
  }
  static_assert(kGroupEntry == 12 + 2);
  const std::uint16_t id = platform::LookupIconIdFromDirectoryEx(group.data(), group.size(), cx, cy);
  if (id == 0) return std::nullopt;
  const unsigned char* entry = p + kHeader + (id - 1) * kFileEntry;
  // The image's byte size is at entry offset 8 and its file offset at 12.
  const std::size_t size = Le32(entry + 8);
  const std::size_t offset = Le32(entry + 12);
  // Written so that neither check can overflow, the image must lie wholly inside the file.
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  cairo_surface_t* surface = SurfaceFromBytes(std::string_view(bytes).substr(offset, size));
  if (surface == nullptr) {
    LogFormat("ui: icon image {} of {} does not decode")(id, file.string());
    return std::nullopt;
  }
  // Scaled the same way as a resource image.
  surface = ScaledTo(surface, cx, cy);
  IconImage image = FromSurface(surface);
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace ui

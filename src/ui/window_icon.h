#pragma once
// Window icons: the images of an icon group of the program's resources (or
// of an icon file's bytes) decoded by the kit, for the window's title bar
// and task bar (WindowImplBase::SetIcon). Stateless; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ui {

// One icon picture: straight (not premultiplied) ARGB, one 32-bit value a
// pixel, rows top first, no padding.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// One image of an icon as an icon resource or .ico file stores it: a PNG, or
// a 32-bit uncompressed device-independent bitmap (BITMAPINFOHEADER, height
// doubled for the mask, rows bottom first; when every alpha byte is 0 the
// 1-bit AND mask says which pixels are transparent). Nothing for other
// formats and for bytes that do not decode.
[[nodiscard]] std::optional<IconImage> DecodeIconImage(std::string_view bytes);

// LoadImageW of IMAGE_ICON from the program's resources: the image of icon
// group `group_id` that LookupIconIdFromDirectoryEx picks for `cx` by `cy`,
// decoded and scaled to exactly that size. Nothing when the group or the
// image is missing or the image does not decode (logged).
[[nodiscard]] std::optional<IconImage> LoadIconResource(std::uint16_t group_id, int cx, int cy);

// LoadImageW of IMAGE_ICON with LR_LOADFROMFILE: the image of the .ico file
// (a host path) that fits `cx` by `cy` best, chosen as for an icon group,
// decoded and scaled to exactly that size. Nothing when the file cannot be
// read, is no icon file or its image does not decode (logged).
[[nodiscard]] std::optional<IconImage> LoadIconFile(const std::filesystem::path& file, int cx, int cy);

}  // namespace ui

#pragma once
// Choosing an image of an icon group (RT_GROUP_ICON), as
// LookupIconIdFromDirectoryEx does for LoadImageW: the group lists its
// images by size and colour depth, each kept as its own RT_ICON resource.
// Stateless; any thread.
#include <cstddef>
#include <cstdint>

namespace platform {

// The RT_ICON id of the image of the group directory `group` (`size` bytes:
// the 6-byte header, then 14-byte entries) that best fits `cx` by `cy`
// pixels: an image of exactly that size (the deepest colours among several),
// else the smallest one larger in both directions, else the largest one
// (the deepest colours among images of one size).
// An entry's width or height of 0 stands for 256. 0 when the directory is
// too short, is no icon directory (type 1) or lists nothing.
[[nodiscard]] std::uint16_t LookupIconIdFromDirectoryEx(const void* group, std::size_t size, int cx, int cy);

}  // namespace platform

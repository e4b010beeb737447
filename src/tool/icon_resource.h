#pragma once
// Writing the program's embedded application icon (the icon group 101 and
// the icon images it lists) out as an .ico file. Stateless; any thread.
#include <cstdint>
#include <ostream>

namespace tool {

inline constexpr std::uint16_t kAppIconGroupId = 101;

// Writes the .ico into `out`, a seekable binary stream the caller opened on
// a new file, starting at position 0: the group's 6-byte header unchanged,
// then one 16-byte entry per image, then the images back to back. Never
// fails towards the caller: a missing group writes nothing, and an image
// that cannot be found or loaded is logged and skipped (its entry is not
// written, and the header counts only the entries written, so the file stays
// a valid icon file).
void ReleaseIconResource(std::ostream& out);

}  // namespace tool

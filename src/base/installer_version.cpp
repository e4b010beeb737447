/*
 * Reads the executable's FileVersion text and accepts it only as exactly four dot-separated digit
 * runs, printed without leading zeros.
 */
#include "base/installer_version.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/exe_path.h"
#include "base/file_utils.h"
#include "base/text_convert.h"

std::string GetInstallerVersion() {
  const std::string text = WideToUtf8(GetFileVersionText(GetExePath()));
  std::array<uint32_t, 4> fields{};
  size_t field = 0;
  bool digit_seen = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9' && field < fields.size()) {
      fields[field] = fields[field] * 10 + static_cast<uint32_t>(c - '0');
      digit_seen = true;
    } else if (c == '.' && digit_seen && field + 1 < fields.size()) {
      ++field;
      digit_seen = false;
    } else {
      return "1.0.0.0";
    }
  }
  if (field != fields.size() - 1 || !digit_seen) return "1.0.0.0";
  return fmt::format("{}.{}.{}.{}", fields[0], fields[1], fields[2], fields[3]);
}

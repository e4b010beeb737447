#pragma once
// The value forms of layout attributes: "l,t,r,b" rectangles, "cx,cy" sizes,
// "true"/"false", and attribute lists (name='value' name="value" ...) as
// image specifications and class defaults use them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/geometry.h"

namespace ui {

// Missing numbers count as 0 ("12,10" gives {12, 10, 0, 0}); nullopt when a
// part is not a number.
[[nodiscard]] std::optional<Rect> ParseRect(std::string_view text);
[[nodiscard]] std::optional<Size> ParseSize(std::string_view text);
[[nodiscard]] std::optional<int> ParseInt(std::string_view text);
[[nodiscard]] std::optional<double> ParseDouble(std::string_view text);
[[nodiscard]] bool ParseBool(std::string_view text);
// name='value' pairs separated by blanks, in order; nullopt on a pair
// without '=' or without its closing quote.
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> ParseAttributeList(std::string_view text);
[[nodiscard]] bool EqualsNoCaseAscii(std::string_view a, std::string_view b);

}  // namespace ui

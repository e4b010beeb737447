#pragma once
// The kit's text markup, shown by controls with "showhtml": "<n>" breaks the
// line, "<b>", "<i>" and "<u>" make bold, italic and underlined runs,
// "<c #AARRGGBB>" ... "</c>" a coloured run. Other tags are dropped; text
// outside tags is shown as written.
#include <string>
#include <string_view>

namespace ui {

// Pango markup for `text`; tags left open are closed at the end, a closing
// tag without its opening one is dropped.
[[nodiscard]] std::string KitMarkupToPango(std::string_view text);
// Plain text with the characters that Pango markup reserves escaped.
[[nodiscard]] std::string EscapeForPango(std::string_view text);

}  // namespace ui

#pragma once
// Text placed inside XML (fontconfig rules, Pango markup): the five
// characters XML reserves are escaped, everything else is copied as is.
// Pure function; any thread.
#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] std::string EscapeXmlText(std::string_view text);

}  // namespace platform

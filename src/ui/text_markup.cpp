/*
 * Turns the kit's text markup into Pango markup. Text between tags is escaped, opening line-break
 * tags become newlines, and bold, italic, underline and colour tags become Pango tags. A stack of
 * open tags keeps each tag's kind and its exact opening text. When a closing tag does not match
 * the innermost open one, everything above it is closed and then reopened, so the output stays
 * properly nested. Whatever is still open at the end is closed in reverse order.
 */
#include "ui/text_markup.h"

#include <cstdio>
#include <vector>

#include "platform/xml_text.h"
#include "ui/attribute_text.h"
#include "ui/colour.h"

namespace ui {
namespace {

// The opening text is kept so that a run closed early by an outer tag can be reopened with the
// same attributes, colour included.
struct OpenTag {
  char kind;          // 'b', 'i', 'u', 'c'
  std::string open;   // the Pango opening tag
};

std::string CloseOf(char kind) {
  switch (kind) {
    case 'b': return "</b>";
    case 'i': return "</i>";
    case 'u': return "</u>";
    default: return "</span>";
  }
}

// Only spaces and tabs are stripped; other whitespace stays part of the tag.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string EscapeForPango(std::string_view text) { return platform::EscapeXmlText(text); }

std::string KitMarkupToPango(std::string_view text) {
  std::string out;
  std::vector<OpenTag> open;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      // Everything up to the next '<', or to the end when there is none, is plain text and is
      // escaped as one piece.
      const size_t next = text.find('<', i);
      out += EscapeForPango(text.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
      if (next == std::string_view::npos) break;
      i = next;
      continue;
    }
    const size_t end = text.find('>', i);
    // A '<' with no '>' after it is not a tag, so the rest of the text is kept as literal escaped
    // characters.
    if (end == std::string_view::npos) {
      out += EscapeForPango(text.substr(i));
      break;
    }
    std::string_view tag = Trim(text.substr(i + 1, end - i - 1));
    i = end + 1;
    const bool closing = !tag.empty() && tag.front() == '/';
    if (closing) tag.remove_prefix(1);
    // The name runs up to the first space, so "c #80FF0000" gives the name "c" and leaves the
    // colour in `tag`.
    const std::string_view name = tag.substr(0, tag.find(' '));
    // Only the opening forms break the line; a closing "</n>" or "</p>" finds no kind below and is
    // dropped.
    if (!closing && (EqualsNoCaseAscii(name, "n") || EqualsNoCaseAscii(name, "p"))) {
      out += '\n';
      continue;
    }
    char kind = 0;
    if (EqualsNoCaseAscii(name, "b")) kind = 'b';
    if (EqualsNoCaseAscii(name, "i")) kind = 'i';
    if (EqualsNoCaseAscii(name, "u")) kind = 'u';
    if (EqualsNoCaseAscii(name, "c")) kind = 'c';
    if (kind == 0) continue;  // a tag the kit does not draw
    if (!closing) {
      std::string opening;
      if (kind == 'c') {
        const auto colour = ParseColour(Trim(tag.substr(name.size())));
        // An unparseable colour drops the tag; its later "</c>" then closes an outer coloured run
        // if one is open, and is dropped otherwise.
        if (!colour) continue;
        char buf[96];
        const unsigned alpha = (*colour >> 24) & 0xFF;
        // Alpha goes from 8 to 16 bits by multiplying by 257: 0x80FF0000 gives foreground
        // "#FF0000" and fgalpha 128 × 257 = 32896, and 255 gives 65535. An alpha of 0 is written
        // as 1.
        std::snprintf(buf, sizeof buf, "<span foreground=\"#%06X\" fgalpha=\"%u\">", *colour & 0xFFFFFFu,
                      alpha == 0 ? 1u : alpha * 257u);
        opening = buf;
      } else {
        opening = std::string("<") + kind + ">";
      }
      out += opening;
      open.push_back(OpenTag{kind, opening});
      continue;
    }
    // A closing tag: close down to its opening one, then reopen what was
    // inside it, so the runs stay nested as Pango wants.
    size_t at = open.size();
    while (at > 0 && open[at - 1].kind != kind) --at;
    // The search starts at the innermost open tag; a closing tag with no open tag of its kind is
    // ignored.
    if (at == 0) continue;
    // Closes from the top of the stack down to the matching tag. With b, i, u open, "</i>" writes
    // "</u></i>", then reopens "<u>", which leaves b and u open.
    for (size_t k = open.size(); k >= at; --k) out += CloseOf(open[k - 1].kind);
    std::vector<OpenTag> reopen(open.begin() + static_cast<long>(at), open.end());
    open.resize(at - 1);
    for (const OpenTag& t : reopen) {
      out += t.open;
      open.push_back(t);
    }
  }
  for (size_t k = open.size(); k > 0; --k) out += CloseOf(open[k - 1].kind);
  return out;
}

}  // namespace ui

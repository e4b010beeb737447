/*
 * Turns a layout's XML into window settings, fonts and one control tree. BuildLayout reads the
 * text from the skin archive and hands it to BuildLayoutFromText, which checks for the Window
 * root, applies its attributes to the paint manager, then walks the root's child elements in
 * document order. Font elements go to the manager's font table, Default elements record an
 * attribute list per lower-cased tag, and the first other element becomes the root through
 * BuildControl. BuildControl recurses into containers, so the whole tree is built before the root
 * is returned unattached.
 */
#include "ui/dialog_builder.h"

#include <pugixml.hpp>

#include <map>

#include "base/logger.h"
#include "ui/attribute_text.h"
#include "ui/button.h"
#include "ui/container.h"
#include "ui/edit.h"
#include "ui/horizontal_layout.h"
#include "ui/label.h"
#include "ui/option.h"
#include "ui/paint_manager.h"
#include "ui/progress.h"
#include "ui/skin_archive.h"
#include "ui/vertical_layout.h"

namespace ui {
namespace {

using Defaults = std::map<std::string, std::string>;  // lower-case tag -> attribute list

// Lower-cases byte by byte in ASCII; the cast to unsigned char keeps std::tolower defined for
// bytes above 127. Used to key Defaults, so the tags "Button" and "button" share one entry.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Unknown names are ignored. A value that fails to parse resets its field to an empty Size or Rect
// rather than keeping the earlier one; only layeredinset is left untouched when it does not parse.
void ApplyWindowAttribute(PaintManager& manager, std::string_view name, std::string_view value) {
  WindowAttributes& w = manager.window_attributes();
  if (EqualsNoCaseAscii(name, "size")) {
    w.size = ParseSize(value).value_or(Size{});
  } else if (EqualsNoCaseAscii(name, "maxinfo")) {
    w.max_size = ParseSize(value).value_or(Size{});
  } else if (EqualsNoCaseAscii(name, "caption")) {
    w.caption = ParseRect(value).value_or(Rect{});
  } else if (EqualsNoCaseAscii(name, "bktrans")) {
    w.layered = ParseBool(value);
  } else if (EqualsNoCaseAscii(name, "roundcorner")) {
    w.round_corner = ParseSize(value).value_or(Size{});
  } else if (EqualsNoCaseAscii(name, "showshadow")) {
    w.show_shadow = ParseBool(value);
  } else if (EqualsNoCaseAscii(name, "layeredinset")) {
    if (auto r = ParseRect(value)) manager.SetLayeredInset(*r);
  }
}

// A font without a non-negative id is kept out of the table but can still become the default. An
// unparsable size falls back to 12.
void AddFont(PaintManager& manager, const pugi::xml_node& node) {
  FontSpec font;
  int id = -1;
  bool is_default = false;
  for (const pugi::xml_attribute& a : node.attributes()) {
    const std::string_view name = a.name();
    if (EqualsNoCaseAscii(name, "id")) id = ParseInt(a.value()).value_or(-1);
    if (EqualsNoCaseAscii(name, "name")) font.face = a.value();
    if (EqualsNoCaseAscii(name, "size")) font.size = ParseInt(a.value()).value_or(12);
    if (EqualsNoCaseAscii(name, "bold")) font.bold = ParseBool(a.value());
    if (EqualsNoCaseAscii(name, "italic")) font.italic = ParseBool(a.value());
    if (EqualsNoCaseAscii(name, "underline")) font.underline = ParseBool(a.value());
    if (EqualsNoCaseAscii(name, "default")) is_default = ParseBool(a.value());
  }
  if (id >= 0) manager.AddFont(id, font);
  if (is_default) manager.SetDefaultFont(font);
}

// Kit kinds are tried before the callback, so a callback is never asked for a kit tag. Defaults
// for the tag are set first and the element's own attributes after them, in that order.
std::unique_ptr<Control> BuildControl(const pugi::xml_node& node, const Defaults& defaults,
                                      IDialogBuilderCallback* callback, std::string_view layout) {
  const std::string_view tag = node.name();
  std::unique_ptr<Control> control = CreateKitControl(tag);
  if (!control && callback != nullptr) control = callback->CreateControl(tag);
  if (!control) {
    LogFormat("ui: layout {} has the unknown tag {}; left out")(layout, tag);
    return nullptr;
  }
  auto it = defaults.find(Lower(tag));
  if (it != defaults.end()) {
    // A default list that fails to parse is skipped without a log.
    if (auto pairs = ParseAttributeList(it->second)) {
      for (const auto& [name, value] : *pairs) control->SetAttribute(name, value);
    }
  }
  for (const pugi::xml_attribute& a : node.attributes()) control->SetAttribute(a.name(), a.value());
  // Children of an element that is not a container are ignored. A child that cannot be made is
  // left out with its subtree, while its siblings are still built.
  if (auto* container = dynamic_cast<Container*>(control.get())) {
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (auto built = BuildControl(child, defaults, callback, layout)) container->Add(std::move(built));
    }
  }
  return control;
}

}  // namespace

std::unique_ptr<Control> CreateKitControl(std::string_view class_name) {
  if (EqualsNoCaseAscii(class_name, "Control")) return std::make_unique<Control>();
  if (EqualsNoCaseAscii(class_name, "Label") || EqualsNoCaseAscii(class_name, "Text")) return std::make_unique<Label>();
  if (EqualsNoCaseAscii(class_name, "Button")) return std::make_unique<Button>();
  if (EqualsNoCaseAscii(class_name, "Option") || EqualsNoCaseAscii(class_name, "CheckBox")) {
    return std::make_unique<Option>();
  }
  if (EqualsNoCaseAscii(class_name, "Edit")) return std::make_unique<Edit>();
  if (EqualsNoCaseAscii(class_name, "Progress")) return std::make_unique<Progress>();
  if (EqualsNoCaseAscii(class_name, "Container")) return std::make_unique<Container>();
  if (EqualsNoCaseAscii(class_name, "VerticalLayout")) return std::make_unique<VerticalLayout>();
  if (EqualsNoCaseAscii(class_name, "HorizontalLayout")) return std::make_unique<HorizontalLayout>();
  return nullptr;
}

BuildResult BuildLayoutFromText(std::string_view layout_name, std::string_view xml, PaintManager& manager,
                                IDialogBuilderCallback* callback) {
  BuildResult result;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    // The offset counts bytes into `xml`.
    result.error = std::string(layout_name) + ": XML error at byte " + std::to_string(parsed.offset) + ": " +
                   parsed.description();
    return result;
  }
  const pugi::xml_node window = doc.document_element();
  if (!EqualsNoCaseAscii(window.name(), "Window")) {
    result.error = std::string(layout_name) + ": the root element is not Window";
    return result;
  }
  for (const pugi::xml_attribute& a : window.attributes()) ApplyWindowAttribute(manager, a.name(), a.value());
  Defaults defaults;
  // Order matters: a Default applies only to controls built after it. Once a root exists, later
  // elements other than Font, Default and Image are ignored.
  for (const pugi::xml_node& node : window.children()) {
    if (node.type() != pugi::node_element) continue;
    if (EqualsNoCaseAscii(node.name(), "Font")) {
      AddFont(manager, node);
    } else if (EqualsNoCaseAscii(node.name(), "Default")) {
      // A later Default for the same tag replaces the earlier list.
      defaults[Lower(node.attribute("name").value())] = node.attribute("value").value();
    } else if (EqualsNoCaseAscii(node.name(), "Image")) {
      continue;
    } else if (!result.root) {
      result.root = BuildControl(node, defaults, callback, layout_name);
      // Unlike a nested control, a root that cannot be made ends the build with an error.
      if (!result.root) {
        result.error = std::string(layout_name) + ": the root control <" + node.name() + "> cannot be made";
        return result;
      }
    }
  }
  if (!result.root) result.error = std::string(layout_name) + ": no root control";
  return result;
}

BuildResult BuildLayout(std::string_view layout, PaintManager& manager, IDialogBuilderCallback* callback) {
  std::shared_ptr<SkinArchive> skin = GetSkinArchive();
  // With no archive loaded, or the layout missing from it, the result carries only an error and
  // nothing is parsed.
  if (!skin) return BuildResult{nullptr, std::string(layout) + ": no skin archive is loaded"};
  std::optional<std::string> xml = skin->Read(layout);
  if (!xml) return BuildResult{nullptr, std::string(layout) + ": not in the skin archive " + skin->name()};
  return BuildLayoutFromText(layout, *xml, manager, callback);
}

}  // namespace ui

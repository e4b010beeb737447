/*
 * Edit answers to the "Edit" interface and passes every other name to Label.
 */
#include "ui/edit.h"

#include "ui/attribute_text.h"

namespace ui {

// Case is ignored, so "EDIT" matches too.
bool Edit::HasInterface(std::string_view name) const {
  return EqualsNoCaseAscii(name, "Edit") || Label::HasInterface(name);
}

}  // namespace ui

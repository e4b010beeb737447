// The product's own layouts, from the skin package the program embeds,
// built with the drawn controls' factory as builder callback: every drawn
// tag becomes its control with the layout's attributes, and the windows
// draw at 96 and 144 DPI.
#include <gtest/gtest.h>

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "support/temp_dir.h"
#include "ui/attribute_text.h"
#include "ui/container.h"
#include "ui/dialog_builder.h"
#include "ui/layout_snapshot.h"
#include "ui/paint_manager.h"
#include "ui/skin_archive.h"
#include "vector_ctrl/vector_controls.h"

namespace {

using vector_ctrl::CreateVectorControl;

class VectorFactory : public ui::IDialogBuilderCallback {
 public:
  std::unique_ptr<ui::Control> CreateControl(std::string_view class_name) override {
    return CreateVectorControl(class_name);
  }
};

constexpr std::uint16_t kSkinResourceId = 102;

void LoadProductSkin() {
  const auto module = platform::GetModuleHandleW(nullptr);
  const platform::HRSRC found = platform::FindResourceW(module, platform::MAKEINTRESOURCEW(kSkinResourceId), u"ZIPRES");
  ASSERT_NE(found, nullptr);
  const auto* data = static_cast<const std::uint8_t*>(platform::LockResource(platform::LoadResource(module, found)));
  std::string error;
  auto skin = ui::SkinArchive::OpenFromMemory(
      "membuffer", std::vector<std::uint8_t>(data, data + platform::SizeofResource(module, found)), &error);
  ASSERT_NE(skin, nullptr) << error;
  ui::SetSkinArchive(skin);
}

const std::vector<std::string> kLayouts = {"kivora_install_ui.xml", "kivora_install_messagebox.xml",
                                           "kivora_simple_messagebox.xml", "kivora_install_feedback_box.xml",
                                           "kivora_install_sdk_ui.xml"};

bool IsDrawnTag(std::string_view tag) { return CreateVectorControl(tag) != nullptr; }

int CountDrawnElements(const pugi::xml_node& node) {
  int n = IsDrawnTag(node.name()) ? 1 : 0;
  for (const pugi::xml_node& child : node.children()) n += CountDrawnElements(child);
  return n;
}

// Controls of the tree that are one of the drawn kinds.
int CountDrawnControls(ui::Control* control) {
  if (control == nullptr) return 0;
  int n = 0;
  for (std::string_view kind : {"RoundButton", "CircleCheck", "FolderIcon", "CloseButton", "MinimumButton",
                                "ExpandButton", "GdiplusBgLayout", "WarningLogo"}) {
    if (control->HasInterface(kind)) ++n;
  }
  if (auto* container = dynamic_cast<ui::Container*>(control)) {
    for (int i = 0; i < container->GetCount(); ++i) n += CountDrawnControls(container->GetItemAt(i));
  }
  return n;
}

TEST(ProductLayouts, EveryDrawnTagBecomesItsControlAndTheWindowsDraw) {
  LoadProductSkin();
  test_support::TempDir dir("vector-layouts");
  for (const std::string& layout : kLayouts) {
    SCOPED_TRACE(layout);
    auto xml = ui::GetSkinArchive()->Read(layout);
    ASSERT_TRUE(xml.has_value());
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(xml->data(), xml->size()));
    const int drawn_elements = CountDrawnElements(doc.document_element());
    EXPECT_GT(drawn_elements, 0);

    ui::PaintManager manager;
    VectorFactory factory;
    ui::BuildResult built = ui::BuildLayout(layout, manager, &factory);
    ASSERT_NE(built.root, nullptr) << built.error;
    EXPECT_EQ(CountDrawnControls(built.root.get()), drawn_elements);

    for (int dpi : {96, 144}) {
      ui::SnapshotOptions options;
      options.dpi = dpi;
      options.layered_inset = ui::Rect{12, 10, 12, 16};
      options.callback = &factory;
      std::string error;
      EXPECT_TRUE(ui::RenderLayoutToPng(layout, options,
                                        (dir.path() / (std::to_string(dpi) + layout + ".png")).string(), &error))
          << error;
    }
  }
}

TEST(ProductLayouts, MainWindowControlsTakeTheLayoutsAttributes) {
  LoadProductSkin();
  ui::PaintManager pm;
  VectorFactory factory;
  ui::BuildResult built = ui::BuildLayout("kivora_install_ui.xml", pm, &factory);
  ASSERT_NE(built.root, nullptr) << built.error;
  pm.AttachRoot(std::move(built.root));

  auto* card = pm.FindControlAs<vector_ctrl::GdiplusBgLayout>("main_card");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->style().fill_colour, 0xFFFFFFFFu);
  EXPECT_EQ(card->style().corner_radius, 0);

  auto* install = pm.FindControlAs<vector_ctrl::RoundButton>("install_btn");
  ASSERT_NE(install, nullptr);
  EXPECT_FALSE(install->IsEnabled());
  EXPECT_EQ(install->style().normal_bk_colour, 0xFF000000u);
  EXPECT_EQ(install->style().hover_bk_colour, 0xFF333333u);
  EXPECT_EQ(install->style().pushed_bk_colour, 0xFF333333u);
  EXPECT_EQ(install->style().disabled_bk_colour, 0xFFCCCCCCu);
  EXPECT_EQ(install->CurrentFill(), 0xFFCCCCCCu);
  EXPECT_EQ(install->GetTextColor(), 0xFFFFFFFFu);
  EXPECT_EQ(install->GetDisabledTextColor(), 0xFFFFFFFFu);

  auto* close = pm.FindControlAs<vector_ctrl::CloseButton>("close_btn");
  ASSERT_NE(close, nullptr);
  EXPECT_DOUBLE_EQ(close->style().cross_thickness, 1.5);
  auto* mini = pm.FindControlAs<vector_ctrl::MinimumButton>("mini_btn");
  ASSERT_NE(mini, nullptr);
  EXPECT_EQ(mini->style().hover_bg, 0xFFF4F4F4u);

  auto* authorize = pm.FindControlAs<vector_ctrl::CircleCheck>("authorize_option");
  ASSERT_NE(authorize, nullptr);
  EXPECT_FALSE(authorize->IsSelected());
  EXPECT_EQ(authorize->style().checked_colour, 0xFF0F0F0Fu);
  EXPECT_EQ(authorize->style().unchecked_border, 0xFFCCCCCCu);
  for (const char* option : {"start_menu_option", "desktop_link_option", "auto_start_option", "ai_launcher_option"}) {
    auto* check = pm.FindControlAs<vector_ctrl::CircleCheck>(option);
    ASSERT_NE(check, nullptr) << option;
    EXPECT_TRUE(check->IsSelected()) << option;
  }

  auto* expand = pm.FindControlAs<vector_ctrl::ExpandButton>("expand_btn");
  ASSERT_NE(expand, nullptr);
  EXPECT_EQ(expand->GetDirection(), vector_ctrl::Direction::kDown);
  EXPECT_EQ(expand->style().arrow_colour, 0xFF0F0F0Fu);

  auto* browse = pm.FindControlAs<vector_ctrl::FolderIcon>("browse_btn");
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(browse->style().icon_colour, 0xFF333333u);
  EXPECT_EQ(browse->style().hover_colour, 0xFF000000u);
}

}  // namespace

// The skin package embedded as "ZIPRES" 102: what the archive holds, the
// images at the sizes the windows use, and layouts that name only what the
// package has.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/multi_inst.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tool/self_update.h"

namespace {

// The resource identifier under which the skin archive is embedded, with the resource type
// "ZIPRES".
constexpr std::uint16_t kSkinResourceId = 102;

// Gives a view straight onto the module's resource memory, not a copy; an empty view means the
// resource was not found, and the first test turns that into a failure through its size check.
std::string_view SkinBytes() {
  const auto module = platform::GetModuleHandleW(nullptr);
  const platform::HRSRC found = platform::FindResourceW(module, platform::MAKEINTRESOURCEW(kSkinResourceId), u"ZIPRES");
  if (found == nullptr) return {};
  const void* data = platform::LockResource(platform::LoadResource(module, found));
  return {static_cast<const char*>(data), platform::SizeofResource(module, found)};
}

// The archive's entries in order, read from memory as the UI kit reads it.
struct Package {
  std::vector<std::string> names;
  std::map<std::string, std::string> files;
};

// Reads a ZIP archive from memory, keeping the entry names in archive order, duplicates included,
// and each entry's bytes under its name.
Package ReadPackage(std::string_view bytes) {
  Package package;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // An open failure here, for example on the empty view SkinBytes gives when the resource is
  // missing, is reported but not fatal: the header loop then reads nothing and the package comes
  // back empty.
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  // The loop stops at the first header that is not ARCHIVE_OK, which is the normal end of the
  // archive as well as any read error.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(entry);
    package.names.push_back(name);
    std::string content;
    char buffer[65536];
    // archive_read_data returns 0 at the end of an entry and a negative value on an error, so the
    // check after the loop tells a clean end from a failed read.
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    EXPECT_GE(n, 0) << name;
    package.files[name] = std::move(content);
  }
  archive_read_free(a);
  return package;
}

const Package& SkinPackage() {
  // A function-local static, so the archive is unpacked once per process and every test afterwards
  // shares the same parsed package.
  static const Package package = ReadPackage(SkinBytes());
  return package;
}

const std::vector<std::string> kLayouts = {
    "kivora_install_ui.xml", "kivora_install_messagebox.xml", "kivora_simple_messagebox.xml",
    "kivora_install_feedback_box.xml", "kivora_install_sdk_ui.xml"};

const std::vector<std::string> kImages = {
    "app_logo.png", "arrow.png", "bkg_custom_install.png", "bkg_main.png", "bkg_message.png", "bkg_sdk_main.png",
    "browse_btn_hover.png", "browse_btn_normal.png", "cancel_btn_hover.png", "cancel_btn_normal.png",
    "carousel_0.png", "carousel_1.png", "carousel_2.png", "carousel_3.png", "carousel_disable_btn.png",
    "carousel_enable_btn.png", "close_btn_hover.png", "close_btn_normal.png", "confirm_btn_hover.png",
    "confirm_btn_normal.png", "custom_install_edit.png", "disk_label_bkg.png", "expand_down_btn_hover.png",
    "expand_down_btn_normal.png", "expand_up_btn_hover.png", "expand_up_btn_normal.png", "feedback_icon.png",
    "icon_background.png", "install_grey.png", "main_app_btn_disable.png", "main_app_btn_hover.png",
    "main_app_btn_normal.png", "main_btn_disable.png", "main_btn_hover.png", "main_btn_normal.png",
    "pelrin_install_btn.png", "pelrin_install_btn_hover.png", "pelrin_logo.png", "pelrin_title.png",
    "minimum_btn_hover.png", "minimum_btn_normal.png", "normal_opt.png", "process_light.png",
    "process_normal.png", "sdk_cancel_btn_hover.png", "sdk_cancel_btn_normal.png", "sdk_confirm_btn_disable.png",
    "sdk_confirm_btn_hover.png", "sdk_confirm_btn_normal.png", "sdk_qiv.png", "select_checked.png",
    "select_dir.png", "select_opt.png", "select_uncheck.png", "update_right_now_hover.png",
    "update_right_now_normal.png", "qiv.png", "qiv_title.png"};

// Pixel sizes the windows rely on.
struct ImageSize {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
};
// Width and height are compared with the PNG header fields. For example, each carousel slide must
// be exactly 664 by 355 pixels.
const ImageSize kImageSizes[] = {
    {"img/app_logo.png", 104, 104},             {"img/pelrin_logo.png", 512, 512},
    {"img/pelrin_title.png", 1707, 512},
    {"img/process_normal.png", 614, 4},         {"img/disk_label_bkg.png", 40, 24},
    {"img/qiv.png", 120, 160},                  {"img/feedback_icon.png", 17, 17},
    {"img/normal_opt.png", 16, 16},             {"img/select_opt.png", 16, 16},
    {"img/sdk_qiv.png", 104, 104},              {"img/expand_up_btn_normal.png", 512, 512},
    {"img/expand_down_btn_normal.png", 512, 512}, {"img/carousel_0.png", 664, 355},
    {"img/carousel_1.png", 664, 355},           {"img/carousel_2.png", 664, 355},
    {"img/carousel_3.png", 664, 355},           {"img/carousel_enable_btn.png", 12, 12},
    {"img/carousel_disable_btn.png", 12, 12},   {"img/main_app_btn_normal.png", 148, 42},
    {"img/main_app_btn_hover.png", 148, 42},    {"img/main_app_btn_disable.png", 148, 42},
};

// Reads four bytes as a big-endian unsigned number, as PNG stores its header fields. For example,
// the bytes 00 00 00 68 give 104. The caller must ensure that at+3 is within the string.
std::uint32_t Be32(const std::string& s, size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

TEST(SkinPackage, HoldsTheLayoutsAtTheRootAndThePngImagesInImg) {
  const std::string_view bytes = SkinBytes();
  ASSERT_GT(bytes.size(), 22u) << "no ZIPRES 102 resource";
  // The end-of-central-directory record is the last 22 bytes: no comment.
  const std::string tail(bytes.substr(bytes.size() - 22));
  EXPECT_EQ(tail.substr(0, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(tail.substr(20, 2), std::string("\0\0", 2));

  const Package& package = SkinPackage();
  std::set<std::string> expected(kLayouts.begin(), kLayouts.end());
  expected.insert("img/");
  for (const std::string& image : kImages) expected.insert("img/" + image);
  // 5 layouts, the "img/" folder entry and 58 images make 64; a smaller count would mean a
  // duplicate in the two lists above.
  ASSERT_EQ(expected.size(), 64u);
  // Set equality alone would not catch an entry stored twice; the size check on the raw names list
  // that follows does.
  EXPECT_EQ(std::set<std::string>(package.names.begin(), package.names.end()), expected);
  EXPECT_EQ(package.names.size(), 64u);

  for (const std::string& image : kImages) {
    const std::string& png = package.files.at("img/" + image);
    // More than 24 bytes guarantees that the width and height at offsets 16 to 23 exist. A failure
    // here ends the test before the size loop can read past the end.
    ASSERT_GT(png.size(), 24u) << image;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << image;
    // Bytes 8 to 11 are the first chunk's length and bytes 12 to 15 its type, which must be the
    // image header for the width and height offsets used below to hold.
    EXPECT_EQ(png.substr(12, 4), "IHDR") << image;
  }
  for (const ImageSize& size : kImageSizes) {
    // at() throws when an entry is missing, so a size row for an image the package lacks fails the
    // test rather than reading an empty string.
    const std::string& png = package.files.at(size.name);
    EXPECT_EQ(Be32(png, 16), size.width) << size.name;
    EXPECT_EQ(Be32(png, 20), size.height) << size.name;
  }
}

TEST(SkinPackage, SevenZipReadsTheSamePackage) {
  test_support::TempDir dir;
  const auto zip = dir.path() / "skin.zip";
  test_support::WriteFile(zip, std::string(SkinBytes()));
  std::string listing;
  // 7zz t tests every entry's integrity; the counts 63 and 1 are the 5 layouts plus 58 images, and
  // the single "img/" folder.
  ASSERT_EQ(test_support::RunCommand("7zz t '" + zip.string() + "'", &listing), 0) << listing;
  EXPECT_NE(listing.find("Everything is Ok"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Files: 63"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Folders: 1"), std::string::npos) << listing;
}

pugi::xml_document ParseLayout(const std::string& name) {
  pugi::xml_document doc;
  const std::string& text = SkinPackage().files.at(name);
  // The buffer is parsed as UTF-8. A parse error is reported with its position, and the document
  // is still returned so the caller's checks run on whatever was parsed.
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  EXPECT_TRUE(parsed) << name << ": " << parsed.description() << " at " << parsed.offset;
  return doc;
}

// Every value of an image attribute in the layout ("img/..." paths).
std::set<std::string> ImagesNamedBy(const pugi::xml_document& doc) {
  std::set<std::string> images;
  // Every element of the document is visited, and every attribute of each, whatever the
  // attribute's name.
  for (const pugi::xpath_node& node : doc.select_nodes("//*")) {
    for (const pugi::xml_attribute& a : node.node().attributes()) {
      const std::string value = a.value();
      // Only values that begin with "img/" count, and the whole value is kept, so it has to match
      // a package entry name exactly.
      if (value.rfind("img/", 0) == 0) images.insert(value);
    }
  }
  return images;
}

TEST(SkinPackage, LayoutsAreUtf8WithBomAndNameOnlyImagesOfThePackage) {
  std::set<std::string> missing;
  for (const std::string& layout : kLayouts) {
    SCOPED_TRACE(layout);
    const std::string& text = SkinPackage().files.at(layout);
    // The first three bytes must be the UTF-8 byte order mark; ASSERT stops this layout's checks
    // if it is absent.
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(text.find("encoding=\"UTF-8\""), std::string::npos);
    const pugi::xml_document doc = ParseLayout(layout);
    EXPECT_STREQ(doc.document_element().name(), "Window");
    for (const std::string& image : ImagesNamedBy(doc)) {
      // Missing images are gathered across all layouts, so one failure reports every absent image
      // at once.
      if (!SkinPackage().files.count(image)) missing.insert(image);
    }
  }
  EXPECT_EQ(missing, std::set<std::string>{});
}

struct WindowCase {
  const char* layout;
  const char* size;
  const char* maxinfo;  // null: none
  const char* caption;
  // Fonts are compared as an ordered list, so the layout's Font elements must appear in this order
  // and number.
  std::vector<std::pair<int, std::string>> fonts;  // id -> "face,size,bold"
};

// Four of the five layouts are checked here; the SDK layout is not among them.
std::vector<WindowCase> LoadedWindows() {
  return {
      {"kivora_install_ui.xml", "664,506", "664,624", "0,0,0,58",
       {{0, "PelrinSansSC,16,0"}, {1, "PelrinSansSC,14,0"}, {2, "PelrinSansSC,18,1"}, {3, "PelrinSansSC,12,0"},
        {4, "PelrinSansSC,11,0"}, {5, "PelrinSansSC,35,1"}, {6, "PelrinSansSC,16,0"}, {7, "PelrinSansSC,16,1"}}},
      {"kivora_install_messagebox.xml", "434,226", nullptr, "0,0,0,42",
       {{0, "PelrinSansSC,20,1"}, {1, "PelrinSansSC,16,0"}, {2, "PelrinSansSC,14,0"},
        {3, "PelrinSansSC Medium,16,0"}}},
      {"kivora_simple_messagebox.xml", "538,214", nullptr, "0,0,0,42",
       {{0, "PelrinSansSC,20,1"}, {1, "PelrinSansSC Medium,16,0"}, {2, "PelrinSansSC Medium,20,0"},
        {3, "PelrinSansSC,16,0"}}},
      {"kivora_install_feedback_box.xml", "498,246", nullptr, "0,0,0,42",
       {{0, "PelrinSansSC,20,0"}, {1, "PelrinSansSC,16,0"}, {2, "PelrinSansSC,14,0"},
        {3, "PelrinSansSC Medium,16,0"}}},
  };
}

// Splits a comma-separated list and converts each part. For example, "664,506" gives {664, 506}.
// std::stoi throws on a part that is not a number.
std::vector<int> Numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::stoi(part));
  return out;
}

TEST(SkinPackage, LoadedLayoutsHaveTheirWindowAttributesFontsAndCardRelativePlaces) {
  // The shadow margin the windows set as the layered inset.
  constexpr int kInsetLeft = 12, kInsetTop = 10, kInsetRight = 12, kInsetBottom = 16;
  for (const WindowCase& c : LoadedWindows()) {
    SCOPED_TRACE(c.layout);
    const pugi::xml_document doc = ParseLayout(c.layout);
    const pugi::xml_node window = doc.document_element();
    EXPECT_STREQ(window.attribute("size").value(), c.size);
    // empty() is true for an absent attribute, so a window without a maximum size must carry no
    // maxinfo at all.
    EXPECT_EQ(window.attribute("maxinfo").empty(), c.maxinfo == nullptr);
    if (c.maxinfo) {
      EXPECT_STREQ(window.attribute("maxinfo").value(), c.maxinfo);
    }
    EXPECT_STREQ(window.attribute("caption").value(), c.caption);
    EXPECT_STREQ(window.attribute("bktrans").value(), "true");
    EXPECT_STREQ(window.attribute("roundcorner").value(), "0,0");
    EXPECT_STREQ(window.attribute("showshadow").value(), "false");
    EXPECT_STREQ(window.attribute("gdiplustext").value(), "true");
    EXPECT_STREQ(window.attribute("textrenderinghint").value(), "3");

    std::vector<std::pair<int, std::string>> fonts;
    for (const pugi::xml_node font : window.children("Font")) {
      fonts.emplace_back(font.attribute("id").as_int(), std::string(font.attribute("name").value()) + "," +
                                                            font.attribute("size").value() + "," +
                                                            (font.attribute("bold").as_bool() ? "1" : "0"));
    }
    EXPECT_EQ(fonts, c.fonts);

    const pugi::xml_node root = window.child("GdiplusBgLayout");
    ASSERT_TRUE(root);
    EXPECT_STREQ(root.attribute("fillcolor").value(), "#FFFFFFFF");

    // Floats are measured from the card, which is the window less the
    // inset: every one of them fits the card (the dimming veil is meant to
    // overflow it).
    const std::vector<int> size = Numbers(c.size);
    // For example, the install window's 664 by 506 gives a card of 664-12-12 = 640 by 506-10-16 =
    // 480; the message box's 434 by 226 gives 410 by 200.
    const int card_width = size[0] - kInsetLeft - kInsetRight;
    const int card_height = size[1] - kInsetTop - kInsetBottom;
    // Only descendants of the background layout that carry float="true" are checked, since their
    // pos is taken from the card.
    for (const pugi::xpath_node& node : root.select_nodes(".//*[@float='true']")) {
      const pugi::xml_node control = node.node();
      if (std::string(control.attribute("name").value()) == "modal_dimming") continue;
      const std::vector<int> pos = Numbers(control.attribute("pos").value());
      ASSERT_EQ(pos.size(), 4u) << control.attribute("name").value();
      // pos holds four numbers, of which the third and fourth are the right and bottom edges
      // checked here; the left and top are not checked.
      EXPECT_LE(pos[2], card_width) << control.attribute("name").value();
      // The custom-install page lies below the card's first height: the
      // window grows to its largest size to show it.
      const int height = c.maxinfo ? Numbers(c.maxinfo)[1] - kInsetTop - kInsetBottom : card_height;
      EXPECT_LE(pos[3], height) << control.attribute("name").value();
    }
  }
}

TEST(SkinPackage, ControlsTheWindowsLookUpAreThereAndTheLeftOutOnesAreNot) {
  struct Case {
    const char* layout;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"kivora_install_ui.xml",
       {"main_card", "close_btn", "mini_btn", "pelrin_logo_label", "pelrin_title_label", "install_btn",
        "complete_btn", "install_start_card", "authorize_option", "read_agree_label", "agreement_label",
        "policy_label", "config_req_btn", "expand_label", "expand_btn", "title_tag_label", "service_notice_label",
        "main_logo_card", "main_logo_tag_label", "app_logo_card", "app_label", "app_install_name_label",
        "app_install_title_label", "app_install_tips_label", "installing_precent_label", "installing_progress",
        "installing_brand_hint", "installing_spacer", "display_card", "main_display_card",
        "installing_display_card", "custom_install_card", "browse_layout", "install_path_edit", "browse_btn",
        "disk_label", "space_info_layout", "need_space_label", "left_space_label", "options_panel",
        "start_menu_option", "start_menu_label", "desktop_link_option", "desktop_link_label", "auto_start_option",
        "auto_start_label", "ai_launcher_option", "ai_starter_label", "installing_card", "modal_dimming"},
       {"feedback_icon", "feedback_label", "install_complete_card", "browse_label", "carousel_0_btn",
        "carousel_1_btn", "carousel_2_btn", "carousel_3_btn"}},
      {"kivora_install_messagebox.xml",
       {"close_btn", "title_logo", "title_label", "content_label", "feedback_icon", "feedback_label", "confirm_btn",
        "cancel_btn"},
       {}},
      {"kivora_simple_messagebox.xml",
       {"close_btn", "title_label", "content_label", "text_label", "link_btn", "confirm_btn"},
       {}},
      {"kivora_install_feedback_box.xml",
       {"close_btn", "title_label", "content_label", "diagnosis_option", "diagnosis_label", "joinpyxo_btn",
        "forum_btn"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const pugi::xml_document doc = ParseLayout(c.layout);
    std::multiset<std::string> names;
    // A multiset keeps repeats, so a count of 1 below means the name is present and unique within
    // that layout.
    for (const pugi::xpath_node& node : doc.select_nodes("//*[@name]")) names.insert(node.node().attribute("name").value());
    for (const std::string& name : c.present) EXPECT_EQ(names.count(name), 1u) << name;
    for (const std::string& name : c.absent) EXPECT_EQ(names.count(name), 0u) << name;
  }
  // Only the message box uses the warning logo's tag, and no layout does so
  // far: the message box makes it in code.
  for (const std::string& layout : kLayouts) {
    // An empty selection means no element in the layout uses that tag.
    EXPECT_TRUE(ParseLayout(layout).select_nodes("//WarningLogo").empty()) << layout;
  }
}

}  // namespace

namespace {

// A self update leaves the new installer the app logo and the three button
// images, byte for byte as the package holds them.
TEST(SkinPackage, SelfUpdateHandsEveryImageOn) {
  MultiInst::Instance().Init(u"Pelrin");
  test_support::LogCapture log;
  // Releases the skin's images for the given package name; the log it writes is then searched for
  // "could not find" to catch any image the release could not locate.
  tool::ReleaseDuiResource("com.example.app", tool::SkinZip());
  const std::string text = log.StopAndRead();
  EXPECT_EQ(text.find("could not find"), std::string::npos) << text;
  for (const char* image :
       {"img/app_logo.png", "img/main_app_btn_normal.png", "img/main_app_btn_hover.png", "img/main_app_btn_disable.png"}) {
    // ToHostPath gives an empty optional when the path cannot be mapped; the ASSERT stops the test
    // before the dereference below.
    const auto host = platform::ToHostPath(tool::GetInstallerResPath("com.example.app", image));
    ASSERT_TRUE(host) << image;
    // Compares the released file byte for byte with the entry read from the embedded package.
    EXPECT_EQ(test_support::ReadFile(*host), SkinPackage().files.at(image)) << image;
  }
}

}  // namespace

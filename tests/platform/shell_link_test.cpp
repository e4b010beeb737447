// Shell links as the environment writes them, read back by lnkinfo
// (liblnk-utils) as the outside reader and by our own reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/com.h"
#include "platform/paths.h"
#include "platform/shell_link.h"
#include "platform/wide.h"
#include "platform/win_error.h"
#include "support/temp_dir.h"

namespace {

using platform::FromUtf8;
using platform::ShellLink;
using platform::ShellLinkData;

// lnkinfo's value for a label ("\tLocal path\t\t\t: C:\..."), or nothing.
std::optional<std::string> LnkinfoField(const std::string& output, const std::string& label) {
  // Scans each occurrence of a tab followed by the label. It counts only if nothing but tabs lies
  // between the label and the first ": " on that same line, so a longer label beginning with the
  // same words is passed over. Example: "\tLocal path\t\t\t: C:\a.exe\n" leaves "\t\t\t" between
  // and yields "C:\a.exe".
  std::size_t at = 0;
  while ((at = output.find("\t" + label, at)) != std::string::npos) {
    const std::size_t colon = output.find(": ", at);
    const std::size_t end = output.find('\n', at);
    if (colon != std::string::npos && colon < end) {
      const std::string between = output.substr(at + 1 + label.size(), colon - at - 1 - label.size());
      if (between.find_first_not_of('\t') == std::string::npos) return output.substr(colon + 2, end - colon - 2);
    }
    // Resumes at the newline so the next search starts on the following line; with no newline
    // left, end is npos and the search stops.
    at = end;
  }
  return std::nullopt;
}

// A failing lnkinfo is recorded as a test failure, but its output is still returned so the field
// checks can print it.
std::string Lnkinfo(const std::filesystem::path& file) {
  std::string out;
  const int rc = test_support::RunCommand("lnkinfo '" + file.string() + "'", &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

class ShellLinks : public testing::Test {
 protected:
  // Each test gets an initialized apartment, since ShellLink::Create fails without one; TearDown
  // balances the call.
  void SetUp() override { ASSERT_EQ(platform::CoInitialize(), platform::S_OK); }
  void TearDown() override { platform::CoUninitialize(); }

  // Returns null when Create fails, after recording the failure; callers assert on the pointer.
  std::unique_ptr<ShellLink> NewLink() {
    std::unique_ptr<ShellLink> link;
    EXPECT_EQ(ShellLink::Create(&link), platform::S_OK);
    return link;
  }
  // Maps the Windows-style path to the host file behind it, so lnkinfo can read what Save wrote.
  std::filesystem::path Host(const std::u16string& windows_path) { return *platform::ToHostPath(windows_path); }
};

// An empty string means a field left unset, yet the description is set even when empty.
struct LinkCase {
  const char* name;
  const char* target;
  const char* arguments;
  const char* description;
  const char* icon;
  const char* app_user_model_id;
};

TEST_F(ShellLinks, WrittenLinksReadBackByLnkinfoAndOurReader) {
  const LinkCase cases[] = {
      {"product", "C:\\Program Files\\Velmora\\Pelrin\\PelrinLauncher.exe",
       "--from \"2\" --launch-proc-name \"Pelrin.exe\" ", "", "", "Velmora.Pelrin"},
      {"non-ascii and everything set", "C:\\Program Files\\维尔摩拉 Pelrin\\PelrinLauncher.exe", "--x \"é\" ",
       "启动 Pelrin", "C:\\Program Files\\维尔摩拉 Pelrin\\apk.ico", "Velmora.Pelrin"},
      {"bare target", "C:\\a.exe", "", "", "", ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = NewLink();
    ASSERT_TRUE(link);
    ASSERT_EQ(link->SetPath(FromUtf8(c.target)), platform::S_OK);
    ASSERT_EQ(link->SetDescription(FromUtf8(c.description)), platform::S_OK);
    if (*c.arguments) {
      ASSERT_EQ(link->SetArguments(FromUtf8(c.arguments)), platform::S_OK);
    }
    if (*c.icon) {
      ASSERT_EQ(link->SetIconLocation(FromUtf8(c.icon), 0), platform::S_OK);
    }
    // The id is set and committed only when the case has one, so the bare target writes no id.
    if (*c.app_user_model_id) {
      ASSERT_EQ(link->SetAppUserModelId(FromUtf8(c.app_user_model_id)), platform::S_OK);
      ASSERT_EQ(link->Commit(), platform::S_OK);
    }
    const std::u16string file = u"C:\\Users\\Public\\Desktop\\" + FromUtf8(c.name) + u".lnk";
    ASSERT_EQ(link->Save(file, true), platform::S_OK);

    const std::string info = Lnkinfo(Host(file));
    EXPECT_EQ(LnkinfoField(info, "Local path"), std::optional<std::string>(c.target)) << info;
    // lnkinfo prints no line for a field the link lacks, so an empty expected value becomes
    // nullopt; our reader below instead returns empty text with S_OK.
    auto optional_field = [](const char* v) { return *v ? std::optional<std::string>(v) : std::nullopt; };
    EXPECT_EQ(LnkinfoField(info, "Command line arguments"), optional_field(c.arguments)) << info;
    EXPECT_EQ(LnkinfoField(info, "Description"), optional_field(c.description)) << info;
    EXPECT_EQ(LnkinfoField(info, "Icon location"), optional_field(c.icon)) << info;

    auto read = NewLink();
    ASSERT_EQ(read->Load(file, platform::STGM_READ), platform::S_OK);
    std::u16string text;
    EXPECT_EQ(read->GetPath(&text, platform::MAX_PATH, platform::SLGP_UNCPRIORITY), platform::S_OK);
    EXPECT_EQ(text, FromUtf8(c.target));
    EXPECT_EQ(read->GetArguments(&text), platform::S_OK);
    EXPECT_EQ(text, FromUtf8(c.arguments));
    EXPECT_EQ(read->GetDescription(&text), platform::S_OK);
    EXPECT_EQ(text, FromUtf8(c.description));
    EXPECT_EQ(read->GetAppUserModelId(&text), platform::S_OK);
    EXPECT_EQ(text, FromUtf8(c.app_user_model_id));
  }
}

// The id's property store, laid out by hand from MS-PROPSTORE: a block of
// signature 0xA0000009 holding one storage of format
// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3} with property 5 as VT_LPWSTR.
TEST_F(ShellLinks, AppUserModelIdIsAPropertyStoreBlockOfTheStandardLayout) {
  // Builds the expected property store byte by byte, all integers little-endian, and compares it
  // with the tail of the encoded link.
  ShellLinkData data;
  data.target_path = u"C:\\t.exe";
  data.app_user_model_id = u"Velmora.Pelrin";
  const std::string bytes = platform::EncodeShellLink(data);
  std::string expected;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Value: size, id 5, reserved, VT_LPWSTR, padding, 15 characters with
  // the NUL, the text padded to 4 bytes.
  const std::u16string id = u"Velmora.Pelrin";
  // 4 + 4 + 1 + 2 + 2 + 4 + 32 = 49: size, id, reserved byte, type, padding, count, and the 14
  // characters of "Velmora.Pelrin" as 28 bytes plus a 2-byte NUL and 2 bytes of padding.
  const std::uint32_t value_size = 4 + 4 + 1 + 2 + 2 + 4 + 32;
  // The block size counts its own fields and the end-of-storages word: 8 + 4 + 4 + 16 + 49 + 4 + 4
  // = 89.
  u32(8 + 4 + 4 + 16 + value_size + 4 + 4);  // block size
  u32(0xA0000009);
  // The storage size runs from its own size field through the end-of-values word: 4 + 4 + 16 + 49
  // + 4 = 77.
  u32(4 + 4 + 16 + value_size + 4);  // storage size
  u32(0x53505331);
  const unsigned char format[] = {0x55, 0x28, 0x4C, 0x9F, 0x79, 0x9F, 0x39, 0x4B,
                                  0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3};
  expected.append(reinterpret_cast<const char*>(format), sizeof format);
  u32(value_size);
  u32(5);
  expected.push_back('\0');
  // A 0x1F byte and three zeros cover both the two-byte type and its two bytes of padding.
  expected.append(std::string("\x1F\x00\x00\x00", 4));
  u32(15);
  for (char16_t ch : id) {
    expected.push_back(static_cast<char>(ch & 0xFF));
    expected.push_back(static_cast<char>(ch >> 8));
  }
  expected.append(4, '\0');  // the NUL and two bytes of padding
  u32(0);                    // end of the values
  u32(0);                    // end of the storages
  u32(0);                    // terminal block
  ASSERT_GE(bytes.size(), expected.size());
  // Comparing only the tail keeps the test independent of how the header, target and other parts
  // are encoded.
  EXPECT_EQ(bytes.substr(bytes.size() - expected.size()), expected);
}

TEST_F(ShellLinks, MalformedFilesAreRefusedWithoutReadingPastThem) {
  ShellLinkData data;
  data.target_path = u"C:\\Program Files\\Velmora\\Pelrin\\PelrinLauncher.exe";
  data.arguments = u"--from \"2\" ";
  data.description = u"d";
  data.app_user_model_id = u"Velmora.Pelrin";
  const std::string good = platform::EncodeShellLink(data);
  ASSERT_TRUE(platform::DecodeShellLink(good));
  // A cut file is refused, or (cut between whole parts) read without the
  // parts it lost: never a text read past its end.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    // Every prefix length is tried, from 0 up to one short of the full size. For any prefix that
    // decodes, the target and arguments must match exactly, and the id must be whole or empty.
    const auto decoded = platform::DecodeShellLink(std::string_view(good).substr(0, cut));
    if (!decoded) continue;
    EXPECT_EQ(decoded->target_path, data.target_path) << cut;
    EXPECT_EQ(decoded->arguments, data.arguments) << cut;
    EXPECT_TRUE(decoded->app_user_model_id.empty() || decoded->app_user_model_id == data.app_user_model_id) << cut;
  }
  std::string wrong_clsid = good;
  // Flipping the lowest bit of byte 4, inside the class identifier that follows the four-byte
  // header size, must make the decoder refuse the file.
  wrong_clsid[4] ^= 1;
  EXPECT_FALSE(platform::DecodeShellLink(wrong_clsid));
  std::string huge_count = good;
  huge_count[76 + 4] = '\xFF';  // LinkInfo header size beyond the block
  huge_count[76 + 5] = '\xFF';
  EXPECT_FALSE(platform::DecodeShellLink(huge_count));

  const std::u16string file = u"C:\\Users\\Public\\Desktop\\text.lnk";
  test_support::WriteFile(Host(file), "not a link at all");
  auto link = NewLink();
  // Text that is no link fails with some error code, while a missing file and a missing folder
  // give the exact Win32 codes wrapped as HRESULTs.
  EXPECT_TRUE(platform::Failed(link->Load(file, platform::STGM_READ)));
  EXPECT_EQ(link->Load(u"C:\\Users\\Public\\Desktop\\missing.lnk", platform::STGM_READ),
            platform::HResultFromWin32(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(link->Save(u"C:\\No Such Folder\\x.lnk", true), platform::HResultFromWin32(platform::ERROR_PATH_NOT_FOUND));
}

TEST(ComApartments, ObjectsNeedAnApartmentAndTheOtherKindIsRefused) {
  // A new thread starts without the fixture's apartment, so Create fails and leaves the pointer
  // null. A second plain CoInitialize returns S_FALSE, while the multithreaded request is refused
  // and adds no count, so two CoUninitialize calls end the apartment.
  std::thread([] {
    std::unique_ptr<ShellLink> link;
    EXPECT_EQ(ShellLink::Create(&link), platform::CO_E_NOTINITIALIZED);
    EXPECT_FALSE(link);
    EXPECT_EQ(platform::CoInitialize(), platform::S_OK);
    EXPECT_EQ(platform::CoInitializeEx(platform::COINIT_MULTITHREADED), platform::RPC_E_CHANGED_MODE);
    EXPECT_EQ(platform::CoInitialize(), platform::S_FALSE);
    EXPECT_EQ(ShellLink::Create(&link), platform::S_OK);
    platform::CoUninitialize();
    EXPECT_TRUE(platform::IsComInitialized());
    platform::CoUninitialize();
    EXPECT_FALSE(platform::IsComInitialized());
  }).join();
}

}  // namespace

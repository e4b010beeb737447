/*
 * Tests the graphics detector and the two helpers it relies on: the vendor-class rule order,
 * ASCII-only case folding, and how stored OpenGL and display-adapter values become the detector's
 * answers. The detector is a process-wide singleton. The listener in kept_facts_reset.cpp forgets
 * it before each test, so every test here starts from an empty detector. The last test also checks
 * that FillEnvInfo takes its graphics fields from that singleton.
 */
#include "sysinfo/graphic_info.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "sysinfo/env_info.h"

namespace {

using sysinfo::ContainsIgnoreCase;
using sysinfo::GetGpuVendorClass;
using sysinfo::GraphicInfoDetector;

// Each program that reports graphics data writes under its own subkey, and the detector reads both
// subkeys in the user and machine hives.
constexpr char16_t kAssistantKey[] = u"SOFTWARE\\Velmora\\Pelrin\\Env\\GraphicInfo\\PelrinAssistant.exe";
constexpr char16_t kDxdiagKey[] = u"SOFTWARE\\Velmora\\Pelrin\\Env\\GraphicInfo\\dxdiag.exe";

// The rows fix the rule order. A vendor of "NVIDIA Corporation" wins over a Radeon renderer, while
// a Radeon renderer wins over an "Intel" vendor. The lower-case "nvidia"/"geforce" row gives
// UNKNOWN, so that rule is case-sensitive, whereas the lower-case Microsoft row still matches.
TEST(GpuVendorClass, FirstMatchingRuleWins) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* want;
  } cases[] = {
      {"NVIDIA Corporation", "GeForce RTX 3060", "NVIDIA"},
      {"NVIDIA Corporation", "AMD Radeon", "NVIDIA"},
      {"ATI Technologies Inc.", "Radeon HD", "AMD"},
      {"Advanced Micro Devices", "AMD Radeon(TM) Graphics", "AMD"},
      {"X", "Radeon RX 580", "AMD"},
      {"Intel", "anything", "Intel"},
      {"Intel", "Radeon Pro", "AMD"},
      {"Qualcomm", "Adreno 690", "Qualcomm"},
      {"microsoft corporation", "basic render driver", "Microsoft"},
      {"nvidia", "geforce", "UNKNOWN"},
      {"", "", "UNKNOWN"},
  };
  // The vendor and renderer are streamed into the failure message so that a failing row can be
  // identified.
  for (const auto& c : cases) EXPECT_EQ(GetGpuVendorClass(c.vendor, c.renderer), c.want) << c.vendor << " / " << c.renderer;
}

// An empty needle is found in any text, including empty text, and a needle longer than the
// haystack never is. Multi-byte UTF-8 letters are compared byte for byte, and the same rules hold
// for UTF-16 views.
TEST(GpuVendorClass, ContainsIgnoreCaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ContainsIgnoreCase("Microsoft Basic", "MICROSOFT"));
  EXPECT_TRUE(ContainsIgnoreCase("abc", ""));
  EXPECT_TRUE(ContainsIgnoreCase("", ""));
  EXPECT_FALSE(ContainsIgnoreCase("ab", "abc"));
  EXPECT_FALSE(ContainsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ
  EXPECT_TRUE(ContainsIgnoreCase(WStringView(u"C:\\Apps\\PELRIN.EXE"), WStringView(u"Pelrin.exe")));
  EXPECT_FALSE(ContainsIgnoreCase(WStringView(u"Pelrin"), WStringView(u"Pelrin.exe")));
}

// With no registry values, the strings are empty, the class is UNKNOWN and the card count falls
// back to 1, which is not read from anywhere.
TEST(GraphicInfoDetector, NothingStoredGivesTheDefaults) {
  MultiInst::Instance().Init(u"Pelrin");
  const GraphicInfoDetector& g = GraphicInfoDetector::GetInstance();
  EXPECT_EQ(g.vendor(), "");
  EXPECT_EQ(g.renderer(), "");
  EXPECT_EQ(g.version(), "");
  EXPECT_EQ(g.vendor_class(), "UNKNOWN");
  EXPECT_EQ(g.card_count(), 1);
  EXPECT_FALSE(g.valid());
}

// Values are merged per name. A non-empty user string or a non-zero user qword wins, and otherwise
// the machine value is used. So the user vendor is taken, but the empty user renderer and the zero
// user major version fall back to the machine values.
TEST(GraphicInfoDetector, UserValuesFirstThenMachineValues) {
  MultiInst::Instance().Init(u"Pelrin");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAssistantKey, u"OpenglVendor", u"NVIDIA Corporation"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAssistantKey, u"OpenglVendor", u"Intel"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAssistantKey, u"OpenglRenderer", u""));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAssistantKey, u"OpenglRenderer", u"GeForce GTX 1050"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAssistantKey, u"OpenglVersion", u"4.6.0 NVIDIA 531.79"));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kAssistantKey, u"OpenglMajorVersion", 0));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kAssistantKey, u"OpenglMajorVersion", 4));
  // Only the low 32 bits are kept: 0x100000006 becomes 6, as checked below.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kAssistantKey, u"OpenglMinorVersion", 0x100000006ull));
  // A stored card count of 0 is not taken, so the count stays at the default of 1.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kDxdiagKey, u"GraphicCardCount", 0));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kDxdiagKey, u"SecondGCVendor", u"Intel"));

  // Four threads call DetectAndWait at once. All of them must return, and the getters below are
  // read only after every thread has joined.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([] { GraphicInfoDetector::GetInstance().DetectAndWait(); });
  for (auto& t : readers) t.join();

  const GraphicInfoDetector& g = GraphicInfoDetector::GetInstance();
  EXPECT_EQ(g.vendor(), "NVIDIA Corporation");
  EXPECT_EQ(g.renderer(), "GeForce GTX 1050");
  EXPECT_EQ(g.version(), "4.6.0 NVIDIA 531.79");
  EXPECT_EQ(g.major_version(), 4);
  EXPECT_EQ(g.minor_version(), 6);  // low 32 bits
  EXPECT_EQ(g.card_count(), 1);
  EXPECT_EQ(g.second_vendor(), "Intel");
  EXPECT_EQ(g.vendor_class(), "NVIDIA");
  EXPECT_TRUE(g.valid());

  // FillEnvInfo takes the renderer as the model and the vendor class, not the raw vendor string,
  // as the vendor.
  const EnvInfo info = FillEnvInfo();
  EXPECT_EQ(info.graphics_model, "GeForce GTX 1050");
  EXPECT_EQ(info.graphics_vendor, "NVIDIA");
}

}  // namespace

/*
 * Tests how antivirus product names become a decimal type code, and how that code is scanned,
 * written under the product's registry key, and read back. QueryAntiVirusProducts takes the names
 * from the platform profile's antivirus_products list. UpdateSecuritySoftwareType writes the code.
 * GetSecuritySoftwareType only reads it and keeps the first qword it finds.
 */
#include "sysinfo/security_software.h"

#include <gtest/gtest.h>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "sysinfo/env_test_util.h"

namespace {

using sysinfo::SecuritySoftwareTypeOf;
using sysinfo_test::kProductKey;
using sysinfo_test::ScopedProfile;

// Each vendor key owns one decimal digit, and a vendor counts once however many names match it, so
// two names of one vendor give 10. When a name holds several keys, the one earliest in the
// function's fixed key order decides, not the one earliest in the name. Matching is
// case-sensitive.
TEST(SecuritySoftwareType, OneDigitPerVendor) {
  struct Case {
    std::vector<WString> names;
    uint64_t type;
  } cases[] = {
      {{u"砺川 Antivirus", u"霁原 Total Security"}, 10100},
      {{u"Tarvik Internet Security", u"Tarvik Free"}, 10},
      {{u"澄屿 with Tarvik engine"}, 1},  // the first key of the order counts
      {{u"Tarvik 沐岩 Suite"}, 1000},
      {{u"Some Other AV", u""}, 0},
      {{u"tarvik lower case"}, 0},
      {{u"澄屿", u"Tarvik", u"砺川", u"沐岩", u"霁原"}, 11111},
      {{}, 0},
  };
  // The list size is streamed so that a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(SecuritySoftwareTypeOf(c.names), c.type) << c.names.size();
}

TEST(SecuritySoftwareType, ScanWritesWhatTheProfileLists) {
  MultiInst::Instance().Init(u"Pelrin");
  // Entries that are not strings and empty strings are dropped from the list.
  ScopedProfile profile(R"({"antivirus_products":["砺川 Antivirus","",5,"霁原 Total Security"]})");
  EXPECT_EQ(sysinfo::QueryAntiVirusProducts(), (std::vector<WString>{u"砺川 Antivirus", u"霁原 Total Security"}));
  // This test program is not the product: reading never scans.
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 0);
  EXPECT_FALSE(RegHasQword(kProductKey, u"SecuritySoftwareType"));
  sysinfo::UpdateSecuritySoftwareType();
  // The read default of 7 is not a possible code, so a match proves a value was written.
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", 7), 10100u);
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 10100);
  // Cached from now on.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", 1));
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 10100);
}

TEST(SecuritySoftwareType, NoProductsWritesZero) {
  MultiInst::Instance().Init(u"Pelrin");
  // Without a profile the list is empty, yet the update still writes an explicit 0 rather than
  // leaving the value out.
  EXPECT_TRUE(sysinfo::QueryAntiVirusProducts().empty());
  sysinfo::UpdateSecuritySoftwareType();
  EXPECT_TRUE(RegHasQword(kProductKey, u"SecuritySoftwareType"));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", 7), 0u);
}

TEST(SecuritySoftwareType, ValueOfAnotherTypeIsAbsent) {
  MultiInst::Instance().Init(u"Pelrin");
  // A string value of the right name reads as absent and is not kept, so the qword written next is
  // what the following call returns.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", u"10"));
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 0);
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"SecuritySoftwareType", 1010));
  EXPECT_EQ(sysinfo::GetSecuritySoftwareType(), 1010);  // not cached before
}

}  // namespace

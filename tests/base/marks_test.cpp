/*
 * Checks MarkFlag and DurationValue against the registry. A MarkFlag is a per-user flag: Set
 * stores a QWORD 1 under the name in the base key's Mark subkey. A DurationValue reads a QWORD
 * from the Duration subkey of the hive it is given, and gives 0 for an empty name, a missing value
 * or a value of any other type.
 */
#include <gtest/gtest.h>

#include "base/marks.h"
#include "base/registry.h"
#include "layout_fixture.h"

using namespace layout_test;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

TEST(MarkFlag, SetOnceStaysSet) {
  Layout();
  MarkFlag mark(u"vavid.sdk.mark");
  EXPECT_EQ(mark.key_path, WString(kBaseKey) + u"\\Mark");
  EXPECT_FALSE(mark.IsSet());
  EXPECT_TRUE(mark.Set());
  EXPECT_TRUE(MarkFlag(u"vavid.sdk.mark").IsSet());
  // Flags are told apart by their full name, so a name that merely shares the prefix stays unset.
  EXPECT_FALSE(MarkFlag(u"vavid.sdk.desktop_link.mark").IsSet());
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, WString(kBaseKey) + u"\\Mark", u"vavid.sdk.mark", 0), 1u);
}

TEST(DurationValue, ReadsQwordsOnly) {
  Layout();
  const WString key = WString(kBaseKey) + u"\\Duration";
  DurationValue unnamed(u"", HKEY_CURRENT_USER);
  EXPECT_EQ(unnamed.key_path, u"");
  EXPECT_EQ(unnamed.Get(), 0u);
  EXPECT_EQ(DurationValue(u"install", HKEY_LOCAL_MACHINE).Get(), 0u);
  SetQword(HKEY_LOCAL_MACHINE, key, u"install", 4200);
  SetDword(HKEY_LOCAL_MACHINE, key, u"short", 7);
  EXPECT_EQ(DurationValue(u"install", HKEY_LOCAL_MACHINE).Get(), 4200u);
  EXPECT_EQ(DurationValue(u"install", HKEY_CURRENT_USER).Get(), 0u);
  EXPECT_EQ(DurationValue(u"short", HKEY_LOCAL_MACHINE).Get(), 0u);
}

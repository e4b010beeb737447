/*
 * Checks that a section opened by name gives every holder the same bytes. Two opens in one process
 * and a forked child all see each other's writes, a fresh section reads as zeros, and a different
 * name gets separate bytes. Once every holder has released a section, the next open starts from
 * zero again. The name that keys a section is built from a base name and the executable's path:
 * the same for one path and different for another.
 */
#include "platform/shared_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/file_mapping.h"
#include "support/child_process.h"

namespace {

TEST(SharedImageSection, TheProcessesOfOneExecutableShareItsBytes) {
  auto first = platform::SharedImageSection::Open("TestSection", 32);
  ASSERT_NE(first, nullptr);
  auto* bytes = static_cast<unsigned char*>(first->data());
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], 0) << "a fresh section starts zero-filled";
  auto second = platform::SharedImageSection::Open("TestSection", 32);
  ASSERT_NE(second, nullptr);
  bytes[3] = 7;
  EXPECT_EQ(static_cast<unsigned char*>(second->data())[3], 7);

  // A forked copy runs the same executable file.
  auto child = test_support::ChildProcess::Fork([] {
    auto section = platform::SharedImageSection::Open("TestSection", 32);
    // Each failing step returns its own nonzero code, so the parent's check of the exit status
    // shows which step failed.
    if (!section) return 1;
    auto* b = static_cast<unsigned char*>(section->data());
    if (b[3] != 7) return 2;
    b[4] = 9;
    return 0;
  });
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(bytes[4], 9);

  auto other = platform::SharedImageSection::Open("OtherSection", 32);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(other->data())[3], 0) << "each section name is a section of its own";
}

TEST(SharedImageSection, StartsFromZeroOnceNoProcessHoldsIt) {
  {
    // The inner scope releases this, the only holder, before the reopen below.
    auto section = platform::SharedImageSection::Open("Reloaded", 32);
    ASSERT_NE(section, nullptr);
    static_cast<unsigned char*>(section->data())[0] = 1;
  }
  auto again = platform::SharedImageSection::Open("Reloaded", 32);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(again->data())[0], 0);
}

TEST(SharedImageSection, IsKeyedByTheExecutablesPath) {
  const WString a = platform::SharedImageSectionName("ZovGuid", "/opt/pelrin/pelrin_install");
  const WString b = platform::SharedImageSectionName("ZovGuid", "/home/u/Downloads/pelrin_install");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, platform::SharedImageSectionName("ZovGuid", "/opt/pelrin/pelrin_install"));
  EXPECT_EQ(a.rfind(u"Local\\ZovGuid.", 0), 0u);
  // The two paths differ in length yet the names do not, so the path enters the name in a form of
  // fixed length.
  EXPECT_EQ(a.size(), b.size());
}

}  // namespace

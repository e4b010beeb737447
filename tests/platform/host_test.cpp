/*
 * Tests host inspection done beneath PELRIN_HOST_ROOT: the mount table parsed from a planted
 * proc/self/mountinfo, the choice of mount for a path, kernel path mapping, whole-file reads, and
 * virtualisation support read from cpuinfo and /dev/kvm. MountTable and the individual cases set
 * the variable to a temporary root and unset it afterwards rather than restoring any earlier
 * value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/mounts.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A host root whose mount table is `mountinfo`.
class MountTable {
 public:
  explicit MountTable(const std::string& mountinfo) {
    fs::create_directories(root_.path() / "proc/self");
    test_support::WriteFile(root_.path() / "proc/self/mountinfo", mountinfo);
    setenv("PELRIN_HOST_ROOT", root_.path().c_str(), 1);
  }
  ~MountTable() { unsetenv("PELRIN_HOST_ROOT"); }

 private:
  test_support::TempDir root_{"pelrin-mounts"};
};

TEST(Mounts, LinesAreParsedWithTheirEscapes) {
  // The second line has two optional fields before the dash, so the fields after it must be found
  // from the separator rather than by position. The \040 decodes to a space, and the last line,
  // which is not a mount entry, is skipped.
  MountTable table(
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 27 0:45 /@home /home/a\\040b rw,nosuid master:2 propagate_from:1 - btrfs /dev/nvme0n1p2 rw,ssd\n"
      "41 27 0:46 / /media/x ro,relatime - vfat /dev/sdb1 ro\n"
      "not a mount line\n");
  const auto mounts = platform::ReadMountTable();
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].major, 254u);
  EXPECT_EQ(mounts[1].mount_point, "/home/a b");
  EXPECT_EQ(mounts[1].fs_type, "btrfs");
  EXPECT_EQ(mounts[1].source, "/dev/nvme0n1p2");
  EXPECT_EQ(mounts[1].minor, 45u);
  EXPECT_FALSE(mounts[1].read_only);
  EXPECT_TRUE(mounts[2].read_only);
}

TEST(Mounts, TheDeepestAndLatestMountHoldsAPath) {
  test_support::TempDir dir;
  // The canonical path is used so that the mount points written below match the path that lookup
  // resolves, including through the link made next.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "data/sub");
  fs::create_directories(real / "database");
  fs::create_directory_symlink(real / "data", real / "link");
  MountTable table("1 0 0:1 / / rw - overlay overlay rw\n"
                   "2 1 8:1 / " + (real / "data").string() + " rw - ext4 /dev/sda1 rw\n"
                   "3 1 8:2 / " + (real / "data").string() + " rw - xfs /dev/sda2 rw\n");
  // Two mounts share one mount point and the later entry, id 3, wins; the path through the symlink
  // resolves to that same mount.
  EXPECT_EQ(platform::FindMountOf(real / "data/sub")->source, "/dev/sda2");
  EXPECT_EQ(platform::FindMountOf(real / "link/sub")->source, "/dev/sda2");
  // A name that merely starts like a mount point is not under it.
  EXPECT_EQ(platform::FindMountOf(real / "database")->fs_type, "overlay");
}

TEST(HostRoot, KernelPathsMoveBelowTheRoot) {
  EXPECT_EQ(platform::HostPath("/proc/meminfo"), fs::path("/proc/meminfo"));
  setenv("PELRIN_HOST_ROOT", "/tmp/fixture", 1);
  // Without the variable a path comes back unchanged; with it, the path is prefixed by the root.
  EXPECT_EQ(platform::HostPath("/sys/block"), fs::path("/tmp/fixture/sys/block"));
  unsetenv("PELRIN_HOST_ROOT");
}

TEST(HostRoot, AWholeFileOrNothingNeverPartOfOne) {
  test_support::TempDir dir;
  // Longer than one read, with a NUL inside (as /proc/<pid>/cmdline has).
  std::string text(10000, 'x');
  text[5000] = '\0';
  test_support::WriteFile(dir.path() / "big", text);
  EXPECT_EQ(platform::ReadWholeFile(dir.path() / "big"), text);
  EXPECT_EQ(platform::ReadWholeFile(dir.path() / "missing"), std::nullopt);
  // A folder opens but fails its first read.
  EXPECT_EQ(platform::ReadWholeFile(dir.path()), std::nullopt);
}

TEST(HostFacts, FirmwareVirtualisationFromCpuFlagsOrKvm) {
  test_support::TempDir root("pelrin-host");
  setenv("PELRIN_HOST_ROOT", root.path().c_str(), 1);
  fs::create_directories(root.path() / "proc");
  fs::create_directories(root.path() / "dev");
  struct Case {
    const char* flags;
    bool kvm;
    bool enabled;
  } cases[] = {
      {"fpu vme de pse vmx sse", false, true},
      {"fpu svm lm", false, true},
      {"fpu hypervisor lm", false, false},
      {"fpu hypervisor lm", true, true},
      {"fpu vmxnet", false, false},
  };
  for (const auto& c : cases) {
    // The second processor always lists vmx, yet case three expects false, so vmx on that
    // processor alone does not enable the feature.
    test_support::WriteFile(root.path() / "proc/cpuinfo",
                            std::string("processor\t: 0\nflags\t\t: ") + c.flags + "\n\nprocessor\t: 1\nflags\t\t: vmx\n");
    std::error_code ec;
    // The error_code form is used so that a /dev/kvm already missing from the previous case is not
    // an error.
    fs::remove(root.path() / "dev/kvm", ec);
    if (c.kvm) test_support::WriteFile(root.path() / "dev/kvm", "");
    // vmx and svm count only as whole flags, since vmxnet does not enable the feature. With the
    // hypervisor flag and neither of them, the result follows whether /dev/kvm exists.
    EXPECT_EQ(platform::IsProcessorFeaturePresent(platform::PF_VIRT_FIRMWARE_ENABLED), c.enabled) << c.flags;
  }
  // An unknown feature number gives false.
  EXPECT_FALSE(platform::IsProcessorFeaturePresent(12345));
  unsetenv("PELRIN_HOST_ROOT");
}

}  // namespace

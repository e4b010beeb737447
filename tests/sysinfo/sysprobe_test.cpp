/*
 * Runs the sysprobe program, whose path is given by the SYSPROBE_PATH macro, as a child process
 * against a fixture with one NVMe disk, one partition, drive C and a main board. It checks that
 * the output names the physical drive, its SSD and USB flags, whether the drive is writable, the
 * cleaned board id and the recommended disk.
 */
#include <gtest/gtest.h>

#include "support/host_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using sysinfo_test::FixtureDisk;

TEST(Sysprobe, PrintsTheDrivesAndTheChoiceItSees) {
  sysinfo_test::HostFixture host;
  host.AddDisk(FixtureDisk{"nvme0n1", "pci0000:00/0000:00:1d.0/nvme/nvme0", 259, 0, 0, 512, false, "Fast Disk"});
  host.AddPartition("nvme0n1", 1);
  host.AddDrive('C', 259, 1, "ext4", 1);
  host.WriteHostFile("sys/class/dmi/id/board_vendor", "Board Maker\n");
  host.WriteHostFile("sys/class/dmi/id/board_name", "B-1\n");
  std::string out;
  // The output is streamed into the failure message so that an unexpected exit shows what the
  // program printed.
  ASSERT_EQ(test_support::RunCommand(std::string(SYSPROBE_PATH) + " --write", &out), 0) << out;
  for (const char* line : {"disk nvme0n1 (PhysicalDrive0): rotational no, discard 512",
                           "physical drive \"\\\\.\\PhysicalDrive0\", SSD true, USB false",
                           "writable true", "main board \"BoardMaker-B-1\"", "Recommended disk: C:"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // An unknown option must end with a non-zero status. Its error text is sent to /dev/null.
  EXPECT_NE(test_support::RunCommand(std::string(SYSPROBE_PATH) + " --bogus 2>/dev/null"), 0);
}

}  // namespace

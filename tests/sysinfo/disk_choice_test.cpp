/*
 * Checks how a drive is picked for storage. ChooseDiskByStrategy ranks drives that are already
 * split into solid-state and other lists by numbered rules. The other tests build fake disks,
 * partitions and mounted drives in a HostFixture and run the public sysinfo queries over them end
 * to end. SetUpDrives turns a short list of drive kinds into fixture disks, so each case only
 * names a letter, kind, file system and free space. Across the tests, the queries agree on which
 * drives count at all (USB, removable, FAT, FUSE, network and drives under one MiB free drop out)
 * and on which count as solid-state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/block_devices.h"
#include "platform/paths.h"
#include "platform/storage.h"
#include "platform/volumes.h"
#include "sysinfo/disk_list.h"
#include "sysinfo/disk_selector.h"
#include "sysinfo/drive_tests.h"
#include "support/host_fixture.h"
#include "sysinfo/machine_probes.h"

namespace {

namespace fs = std::filesystem;
using sysinfo::DriveSpace;
using sysinfo_test::FixtureDisk;
using sysinfo_test::HostFixture;

// Formats a DiskChoice for failure messages as letter, strategy, free MiB and disk type, e.g. "E
// strategy 3 free 100000 type 2"; the letter is narrowed to char, which holds for drive letters.
std::string Show(const DiskChoice& c) {
  return std::string(1, static_cast<char>(c.letter)) + " strategy " + std::to_string(c.strategy) + " free " +
         std::to_string(c.free_mib) + " type " + std::to_string(c.disk_type);
}

// Strategy numbers seen in the cases: 1 largest roomy SSD off C:, 2 roomy SSD on C:, 3 roomy other
// drive off C:, 4 roomy other on C:, 5 small SSD off C:, 6 small SSD on C:, 7 small other off C:,
// 8 small other on C:. Roomy means at least 20480 MiB. disk_type is 1 for SSD and 2 for other; it
// is 0, with strategy 0 and letter C:, when there are no drives.
TEST(ChooseDiskByStrategy, RulesInOrder) {
  struct Case {
    const char* name;
    // Inputs as ChooseDiskByStrategy takes them: solid-state drives and all other drives, each a
    // letter with free MiB.
    std::vector<DriveSpace> ssd, other;
    DiskChoice want;
  } cases[] = {
      {"nothing", {}, {}, {u'C', 0, 0, 0}},
      {"only C: rotating", {}, {{u'C', 50000}}, {u'C', 4, 50000, 2}},
      {"big other drive beats small SSD", {{u'D', 10000}}, {{u'C', 15000}, {u'E', 100000}}, {u'E', 3, 100000, 2}},
      {"small SSD beats small others", {{u'D', 10000}}, {{u'C', 15000}, {u'E', 15000}}, {u'D', 5, 10000, 1}},
      {"big SSD off C: first", {{u'C', 90000}, {u'D', 30000}}, {{u'E', 900000}}, {u'D', 1, 30000, 1}},
      {"big SSD C: before big others", {{u'C', 30000}}, {{u'D', 90000}}, {u'C', 2, 30000, 1}},
      {"big C: other before small SSD", {{u'D', 100}}, {{u'C', 20480}}, {u'C', 4, 20480, 2}},
      {"20479 MiB is not enough", {{u'C', 20479}}, {{u'D', 20479}}, {u'C', 6, 20479, 1}},
      {"20480 MiB is enough", {{u'D', 20480}}, {{u'E', 20479}}, {u'D', 1, 20480, 1}},
      {"largest SSD of a rule", {{u'D', 25000}, {u'E', 40000}, {u'F', 30000}}, {}, {u'E', 1, 40000, 1}},
      {"small others off C: first", {}, {{u'C', 9000}, {u'D', 10}}, {u'D', 7, 10, 2}},
      {"small C: last", {}, {{u'C', 10}}, {u'C', 8, 10, 2}},
  };
  for (auto& c : cases) {
    // Copies, because the check below needs the SSD list as the call leaves it, while the case
    // table stays untouched for the second call.
    auto ssd = c.ssd;
    auto other = c.other;
    // The streamed text is only evaluated on failure, so the second call runs only to build that
    // message.
    EXPECT_EQ(sysinfo::ChooseDiskByStrategy(ssd, other), c.want) << c.name << ": got " << Show(sysinfo::ChooseDiskByStrategy(ssd, other));
    // After the call the SSD list is in descending free space, e.g. D 25000, E 40000, F 30000 ends
    // as E, F, D.
    EXPECT_TRUE(std::is_sorted(ssd.begin(), ssd.end(), [](auto& a, auto& b) { return a.free_mib > b.free_mib; }))
        << c.name;
  }
}

// Kinds of disks a fixture drive can sit on.
// kVirtio is a rotating virtio disk (a guest's disk image on a spinning
// host disk), kSataSsdNoDiscard an SSD whose TRIM is switched off (or whose
// encryption layer passes no discards).
enum class Kind { kSsd, kHdd, kNvme, kVirtio, kLoop, kUsbHdd, kUsbStick, kNoRotationInfo, kSataSsdNoDiscard };

// One drive of a case: its own disk (or, for kLoop, a loop device), one
// partition, a file system and free space.
struct Drive {
  char letter;
  Kind kind;
  // File-system type name as mounted, e.g. "ext4", "vfat" or "nfs4"; it decides whether the drive
  // counts at all.
  const char* fs;
  // Free space handed to the fixture; 0 leaves the drive out of selection.
  uint64_t free_mib;
};

// Sets up each drive on a disk of its own: sda, sdb, ... (majors 8, minors
// 16 apart).
void SetUpDrives(HostFixture& host, const std::vector<Drive>& drives) {
  // The index picks the disk name letter, the minor number base and the ATA port, so the n-th
  // drive lands on the n-th disk.
  int index = 0;
  for (const Drive& d : drives) {
    FixtureDisk disk;
    // Whole disks take minors 0, 16, 32 and so on; partition 1 then takes minor+1, e.g. the third
    // drive sits on sdc1 at minor 33.
    disk.minor = index * 16;
    const std::string n(1, static_cast<char>('a' + index));
    disk.name = "sd" + n;
    // Each disk starts as a rotating SATA disk; the kinds below change only what differs.
    disk.rotational = 1;
    disk.bus_path = "pci0000:00/0000:00:17.0/ata" + std::to_string(index + 1) + "/host0/target0:0:0/0:0:0:0";
    switch (d.kind) {
      case Kind::kSsd:
        disk.rotational = 0;
        disk.discard_max_bytes = 2147450880;
        break;
      case Kind::kHdd:
        break;
      case Kind::kNvme:
        // NVMe disks get their own name scheme, nvme0n1 and so on, major 259 and a PCIe bus path
        // instead of ATA.
        disk.name = "nvme" + std::to_string(index) + "n1";
        disk.major = 259;
        disk.rotational = 0;
        disk.discard_max_bytes = 2199023255040;
        disk.bus_path = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme" + std::to_string(index);
        break;
      case Kind::kVirtio:
        // Named vda, vdb and so on with major 254; still rotational, yet the queries count it as
        // solid-state.
        disk.name = "vd" + n;
        disk.major = 254;
        disk.bus_path = "pci0000:00/0000:00:0" + std::to_string(index + 3) + ".0/virtio" + std::to_string(index);
        break;
      case Kind::kLoop:
        // Loop devices use major 7, a minor equal to the index and the bus path "virtual"; no
        // partition is added for them below.
        disk.name = "loop" + std::to_string(index);
        disk.major = 7;
        disk.minor = index;
        disk.bus_path = "virtual";
        break;
      case Kind::kUsbHdd:
        // The USB bus path is what marks this disk as USB; it keeps rotating.
        disk.bus_path = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
        disk.model = "Expansion HDD";
        break;
      case Kind::kUsbStick:
        disk.rotational = 0;
        // Removable and non-rotating; selection leaves it out whatever its free space.
        disk.removable = true;
        disk.bus_path = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0";
        break;
      case Kind::kNoRotationInfo:
        // Both values become unknown, and a disk with no rotation info is judged not solid-state.
        disk.rotational.reset();
        disk.discard_max_bytes.reset();
        break;
      // Non-rotating with a zero discard limit: every query still judges it solid-state.
      case Kind::kSataSsdNoDiscard:
        disk.rotational = 0;
        disk.discard_max_bytes = 0;
        break;
    }
    host.AddDisk(disk);
    // Loop drives are mounted on the whole device, so the drive's device number is the loop's own
    // and its source is /dev/loopN.
    if (d.kind == Kind::kLoop) {
      host.AddDrive(d.letter, disk.major, disk.minor, d.fs, d.free_mib, "/dev/" + disk.name);
    } else {
      // Other kinds get partition 1, and the drive is mounted on that partition's device number.
      host.AddPartition(disk.name, 1);
      host.AddDrive(d.letter, disk.major, disk.minor + 1, d.fs, d.free_mib);
    }
    ++index;
  }
}

// Same ranking as ChooseDiskByStrategy, reached through GetRecommendedDisk, which classifies the
// fixture's drives itself: virtio and loop disks count as SSD, missing rotation info as other, and
// USB, removable, FAT, exFAT, FUSE, network and empty drives drop out.
TEST(RecommendedDisk, StrategiesOverFixtureDrives) {
  struct Case {
    const char* name;
    std::vector<Drive> drives;
    DiskChoice want;
  } cases[] = {
      {"only C: rotating", {{'C', Kind::kHdd, "ext4", 50000}}, {u'C', 4, 50000, 2}},
      {"big HDD beats small SSD",
       {{'C', Kind::kHdd, "ext4", 15000}, {'D', Kind::kSsd, "ext4", 10000}, {'E', Kind::kHdd, "xfs", 100000}},
       {u'E', 3, 100000, 2}},
      {"small SSD beats small HDDs",
       {{'C', Kind::kHdd, "ext4", 15000}, {'D', Kind::kSsd, "ext4", 10000}, {'E', Kind::kHdd, "xfs", 15000}},
       {u'D', 5, 10000, 1}},
      {"big SSD off C:", {{'C', Kind::kSsd, "ext4", 90000}, {'D', Kind::kNvme, "btrfs", 30000}}, {u'D', 1, 30000, 1}},
      {"USB disk is left out", {{'C', Kind::kSsd, "ext4", 30000}, {'D', Kind::kUsbHdd, "ext4", 90000}},
       {u'C', 2, 30000, 1}},
      {"removable stick is left out", {{'C', Kind::kHdd, "ext4", 1000}, {'D', Kind::kUsbStick, "ext4", 90000}},
       {u'C', 8, 1000, 2}},
      {"FAT drive is left out", {{'C', Kind::kHdd, "ext4", 10000}, {'D', Kind::kSsd, "vfat", 90000}},
       {u'C', 8, 10000, 2}},
      {"FUSE drive is left out", {{'C', Kind::kHdd, "ext4", 10000}, {'D', Kind::kSsd, "fuse.ntfs-3g", 90000}},
       {u'C', 8, 10000, 2}},
      {"network drive is left out", {{'C', Kind::kHdd, "ext4", 10000}, {'D', Kind::kSsd, "nfs4", 90000}},
       {u'C', 8, 10000, 2}},
      {"a virtio disk counts as fast", {{'C', Kind::kHdd, "ext4", 90000}, {'D', Kind::kVirtio, "ext4", 30000}},
       {u'D', 1, 30000, 1}},
      {"only C: on virtio", {{'C', Kind::kVirtio, "ext4", 30000}}, {u'C', 2, 30000, 1}},
      {"a loop device counts as fast", {{'C', Kind::kHdd, "ext4", 90000}, {'D', Kind::kLoop, "ext4", 30000}},
       {u'D', 1, 30000, 1}},
      {"NVMe on C: is an SSD", {{'C', Kind::kNvme, "ext4", 30000}}, {u'C', 2, 30000, 1}},
      {"SSD without TRIM is an SSD", {{'C', Kind::kSataSsdNoDiscard, "ext4", 30000}}, {u'C', 2, 30000, 1}},
      {"no rotation info is not SSD", {{'C', Kind::kNoRotationInfo, "ext4", 30000}}, {u'C', 4, 30000, 2}},
      {"drive with no room is left out", {{'C', Kind::kSsd, "ext4", 0}, {'D', Kind::kHdd, "ext4", 5000}},
       {u'D', 7, 5000, 2}},
      {"nothing usable", {{'C', Kind::kUsbHdd, "ext4", 90000}, {'D', Kind::kSsd, "exfat", 90000}}, {u'C', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so drives from one case never reach the next.
    HostFixture host;
    SetUpDrives(host, c.drives);
    const DiskChoice got = sysinfo::GetRecommendedDisk();
    EXPECT_EQ(got, c.want) << c.name << ": got " << Show(got);
  }
}

TEST(RecommendedDisk, BtrfsIsFoundThroughItsSourceDevice) {
  HostFixture host;
  // Field order as in the other literal disks: name, bus path, major, minor, rotational, discard
  // limit, removable, model; here a non-rotating NVMe disk.
  FixtureDisk disk{"nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", 259, 0, 0, 2199023255040, false, ""};
  host.AddDisk(disk);
  host.AddPartition("nvme0n1", 2);
  // btrfs shows an anonymous device number; only the source names the disk.
  host.AddDrive('C', 0, 47, "btrfs", 40000, "/dev/nvme0n1p2");
  // Once found through its source, the drive is a roomy SSD on C:, hence strategy 2.
  EXPECT_EQ(sysinfo::GetRecommendedDisk(), (DiskChoice{u'C', 2, 40000, 1}));
  // A lowercase letter and a path below the root are accepted; the number is the disk's position
  // in the disk list, and nvme0n1 is the only disk here.
  EXPECT_EQ(sysinfo::GetPhysicalDrivePath(u"c:\\Program Files"), u"\\\\.\\PhysicalDrive0");
}

TEST(RecommendedDisk, DeviceMapperLeadsToItsDiskAndSpanningVolumesToNone) {
  HostFixture host;
  // sda and sdb are non-rotating; sdc below rotates and has no discard limit.
  host.AddDisk({"sda", "pci0000:00/ata1/host0", 8, 0, 0, 4096, false, ""});
  host.AddDisk({"sdb", "pci0000:00/ata2/host1", 8, 16, 0, 4096, false, ""});
  host.AddDisk({"sdc", "pci0000:00/ata3/host2", 8, 32, 1, 0, false, ""});
  host.AddPartition("sda", 1);
  host.AddPartition("sdb", 1);
  host.AddPartition("sdc", 1);
  host.AddStacked("dm-0", 253, 0, {"sdc1"});          // e.g. an encrypted partition
  host.AddStacked("md127", 9, 127, {"sda1", "sdb1"});  // a mirror over two SSDs
  host.AddDrive('C', 253, 0, "ext4", 30000);
  host.AddDrive('D', 9, 127, "xfs", 90000);

  // Stacked devices dm-0 and md127 are not listed as disks, so physical drive numbers follow sda,
  // sdb, sdc.
  EXPECT_EQ(platform::ListDisks(), (std::vector<std::string>{"sda", "sdb", "sdc"}));
  // C: sits on dm-0 over sdc1, so it resolves to sdc, third in the list: PhysicalDrive2.
  EXPECT_EQ(sysinfo::GetPhysicalDrivePath(u"C:\\"), u"\\\\.\\PhysicalDrive2");
  // D: spans two disks, so it gets no path and is judged neither SSD nor USB.
  EXPECT_EQ(sysinfo::GetPhysicalDrivePath(u"D:\\"), u"");
  EXPECT_FALSE(sysinfo::IsPathOnSsd(u"D:/"));
  EXPECT_FALSE(sysinfo::IsPathOnUsb(u"D:/"));
  // The mirror has no single disk, so the selector cannot place it.
  EXPECT_EQ(sysinfo::GetRecommendedDisk(), (DiskChoice{u'C', 4, 30000, 2}));
}

TEST(DiskSelector, OneMebibyteFreeIsTheLeastThatCounts) {
  HostFixture host;
  // Both drives start with 0 MiB; the exact byte counts are set next.
  SetUpDrives(host, {{'C', Kind::kSsd, "ext4", 0}, {'D', Kind::kHdd, "ext4", 0}});
  // Free space counts in whole MiB, rounded down: 1048576 bytes is 1 MiB and counts, while 1048575
  // bytes gives 0 and D: is left out.
  host.SetFreeBytes('C', 1048576);
  host.SetFreeBytes('D', 1048575);
  sysinfo::DiskSelector selector;
  // Classify fills ssd_drives and other_drives from the fixture, and the lists are read straight
  // after it.
  selector.Classify();
  ASSERT_EQ(selector.ssd_drives.size(), 1u);
  EXPECT_EQ(selector.ssd_drives[0].letter, u'C');
  EXPECT_EQ(selector.ssd_drives[0].free_mib, 1u);
  EXPECT_TRUE(selector.other_drives.empty());
}

TEST(DiskSelector, LargestSsdDriveAndItsLetters) {
  HostFixture host;
  SetUpDrives(host, {{'C', Kind::kSsd, "ext4", 5 * 1024}, {'D', Kind::kNvme, "ext4", 7 * 1024},
               {'E', Kind::kHdd, "ext4", 90 * 1024}, {'F', Kind::kUsbStick, "ext4", 99 * 1024}});
  sysinfo::DiskSelector selector;
  // D: beats C: on free space; E: rotates and F: is a removable stick, so neither is a candidate
  // despite being larger.
  auto largest = selector.GetLargestSsdDrive();
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->first, u'D');
  // The second value is in GiB: 7 * 1024 MiB free reports 7.
  EXPECT_EQ(largest->second, 7u);
  auto letters = selector.GetSsdDriveLetters();
  // Letter order is not promised, so the letters are sorted before comparing.
  std::sort(letters.begin(), letters.end());
  EXPECT_EQ(letters, (std::vector<WChar>{u'C', u'D'}));
}

TEST(RecommendedDiskFor, RequestedDriveMustBeClassified) {
  HostFixture host;
  SetUpDrives(host, {{'C', Kind::kHdd, "ext4", 15000}, {'D', Kind::kSsd, "ext4", 10000},
               {'E', Kind::kUsbHdd, "ext4", 100000}, {'F', Kind::kHdd, "vfat", 100000}});
  struct Case {
    WChar letter;
    DiskChoice requested;
  } cases[] = {
      {u'D', {u'D', 10, 10000, 1}}, {u'C', {u'C', 10, 15000, 2}}, {u'd', {u'C', 0, 0, 0}},
      {u'E', {u'C', 0, 0, 0}},      {u'F', {u'C', 0, 0, 0}},      {u'Q', {u'C', 0, 0, 0}},
  };
  // A requested drive that classifies as SSD or other comes back with strategy 10 and its own free
  // space and type; a lowercase letter, a USB disk, a FAT drive or an absent letter gives the
  // empty choice C:, 0, 0, 0.
  for (const auto& c : cases) {
    const auto pair = sysinfo::GetRecommendedDiskFor(c.letter);
    // The recommendation ignores the request: D: is a small SSD off C:, strategy 5.
    EXPECT_EQ(pair.recommended, (DiskChoice{u'D', 5, 10000, 1}));
    EXPECT_EQ(pair.requested, c.requested) << static_cast<char>(c.letter) << ": got " << Show(pair.requested);
  }
}

TEST(DiskInfoList, FactsOfEachCandidateAndTheirOrder) {
  HostFixture host;
  SetUpDrives(host, {{'C', Kind::kHdd, "ext4", 30000}, {'D', Kind::kSsd, "xfs", 10000},
               {'E', Kind::kUsbHdd, "ext4", 40000}, {'F', Kind::kSsd, "vfat", 90000},
               {'G', Kind::kVirtio, "ext4", 25000}});
  // 20 GiB is 21474836480 bytes: D: with 10485760000 free falls short, while G: with 26214400000
  // is enough.
  constexpr uint64_t kRequired = 20ull << 30;
  auto list = sysinfo::GetDiskInfoList(kRequired);
  std::vector<std::string> lines;
  for (const auto& info : list) lines.push_back(sysinfo::DescribeDiskInfo(info));
  // Letter order; F: (FAT) is not a candidate; the USB disk is, marked so.
  const std::vector<std::string> want = {
      "[Root:C:/][Total:62914560000][Free:31457280000][System:true][SSD:false][USB:false][Enough:true]",
      "[Root:D:/][Total:20971520000][Free:10485760000][System:false][SSD:true][USB:false][Enough:false]",
      "[Root:E:/][Total:83886080000][Free:41943040000][System:false][SSD:false][USB:true][Enough:true]",
      "[Root:G:/][Total:52428800000][Free:26214400000][System:false][SSD:true][USB:false][Enough:true]",
  };
  EXPECT_EQ(lines, want);

  // Enough space first, then SSD, then non-USB, then more free space: G (enough, SSD), C (enough,
  // rotating), E (enough, but USB, so after C although bigger), D (SSD but too small).
  std::sort(list.begin(), list.end(), sysinfo::DiskInfoPreferred);
  std::string order;
  for (const auto& info : list) order.push_back(static_cast<char>(info.root[0]));
  EXPECT_EQ(order, "GCED");
}

TEST(DiskInfoPreferred, OrderOfTheFields) {
  // Builds a DiskInfo with only the four fields the comparison reads.
  auto info = [](bool enough, bool ssd, bool usb, uint64_t free) {
    DiskInfo d;
    d.enough = enough;
    d.ssd = ssd;
    d.usb = usb;
    d.free = free;
    return d;
  };
  // Big enough on a rotating disk goes before a small SSD.
  EXPECT_TRUE(sysinfo::DiskInfoPreferred(info(true, false, false, 1), info(false, true, false, 9)));
  // A non-USB SSD goes before a USB SSD of the same size class.
  EXPECT_TRUE(sysinfo::DiskInfoPreferred(info(true, true, false, 1), info(true, true, true, 9)));
  // USB outranks free space: the bigger USB SSD does not go first.
  EXPECT_FALSE(sysinfo::DiskInfoPreferred(info(true, true, true, 9), info(true, true, false, 1)));
  // With the other fields equal, more free space goes first.
  EXPECT_TRUE(sysinfo::DiskInfoPreferred(info(true, true, false, 9), info(true, true, false, 1)));
  // Equal records compare false, as std::sort needs of a strict weak ordering.
  EXPECT_FALSE(sysinfo::DiskInfoPreferred(info(true, true, false, 9), info(true, true, false, 9)));
}

// One judgement of a drive's disk, whoever asks: the path test (the window's
// badge and SSD cards), the disk list (its "[SSD:..]" log line and order),
// the selector (the recommended disk) and the roomy-SSD rule (the
// device-condition check, the refusal card). None of them guesses.
TEST(DriveTests, EveryUserJudgesASolidStateDriveAlike) {
  // 75 GiB, above the 20480 MiB roomy size, so a solid-state C: is also the roomy SSD.
  constexpr uint64_t kFreeMib = 76800;
  struct Case {
    const char* name;
    Kind kind;
    bool ssd;
  } cases[] = {
      {"SATA SSD", Kind::kSsd, true},
      {"SATA SSD without TRIM", Kind::kSataSsdNoDiscard, true},
      {"NVMe", Kind::kNvme, true},
      {"virtio", Kind::kVirtio, true},
      {"loop device", Kind::kLoop, true},
      {"rotating disk", Kind::kHdd, false},
      {"no rotation info", Kind::kNoRotationInfo, false},
  };
  for (const Case& c : cases) {
    HostFixture host;
    SetUpDrives(host, {{'C', c.kind, "ext4", kFreeMib}});
    // The same drive is judged through the opened physical device, the path test, the disk list,
    // the selector and FindSsdDrives in turn.
    const WString drive = sysinfo::GetPhysicalDrivePath(u"C:\\");
    ASSERT_FALSE(drive.empty()) << c.name;
    auto dev = platform::StorageDevice::Open(drive);
    ASSERT_TRUE(dev) << c.name;
    EXPECT_EQ(sysinfo::IsSsdOrVirtualDisk(*dev), c.ssd) << c.name;
    EXPECT_EQ(sysinfo::IsPathOnSsd(u"C:\\"), c.ssd) << c.name;
    // Required size 0, so C: is listed and marked enough whatever its free space.
    const auto list = sysinfo::GetDiskInfoList(0);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].ssd, c.ssd) << c.name;
    EXPECT_EQ(sysinfo::GetRecommendedDisk().disk_type, c.ssd ? 1 : 2) << c.name;
    const sysinfo::SsdDrives ssd_drives = sysinfo::FindSsdDrives();
    EXPECT_EQ(ssd_drives.letters, c.ssd ? std::vector<WChar>{u'C'} : std::vector<WChar>{}) << c.name;
    EXPECT_EQ(ssd_drives.roomy, c.ssd ? std::optional<WChar>(u'C') : std::nullopt) << c.name;
  }
}

TEST(SsdDrives, TheFirstSolidStateDriveWithRoomInLetterOrder) {
  using sysinfo::SsdDrivesOf;
  // roomy is the first SSD letter, in letter order, with at least 20480 MiB; drives missing from
  // the SSD letters never count.
  EXPECT_EQ(SsdDrivesOf({}, {{u'C', 900000}}).roomy, std::nullopt);
  EXPECT_EQ(SsdDrivesOf({u'C'}, {{u'C', 20480}}).roomy, u'C');
  EXPECT_EQ(SsdDrivesOf({u'C'}, {{u'C', 20479}}).roomy, std::nullopt);
  // A roomy drive that is not an SSD does not stand in for a small SSD.
  EXPECT_EQ(SsdDrivesOf({u'C'}, {{u'C', 100}, {u'D', 900000}}).roomy, std::nullopt);
  // Letters given as E, D still yield D: letter order decides, not list order; C: is not an SSD
  // despite its space.
  EXPECT_EQ(SsdDrivesOf({u'E', u'D'}, {{u'C', 900000}, {u'D', 30000}, {u'E', 90000}}).roomy, u'D');
}

TEST(DriveTests, FileSystemAndUsbTests) {
  HostFixture host;
  // Each drive has 1 MiB, the least that counts.
  SetUpDrives(host, {{'C', Kind::kSsd, "ext4", 1}, {'D', Kind::kUsbHdd, "ntfs3", 1}, {'E', Kind::kHdd, "vfat", 1},
               {'F', Kind::kHdd, "fuseblk", 1}, {'G', Kind::kHdd, "tmpfs", 1}});
  // Both ext4 here and ntfs3 below pass this test; vfat, fuseblk and an absent letter do not.
  EXPECT_TRUE(sysinfo::IsNtfsOrRefsDrive(u'C'));
  // This test matches uppercase letters only, while the path tests below accept lowercase.
  EXPECT_FALSE(sysinfo::IsNtfsOrRefsDrive(u'c'));
  EXPECT_TRUE(sysinfo::IsNtfsOrRefsDrive(u'D'));
  EXPECT_FALSE(sysinfo::IsNtfsOrRefsDrive(u'E'));
  // vfat is reported as "FAT32".
  EXPECT_EQ(sysinfo::GetVolumeFileSystem(u'E').value_or(u"?"), u"FAT32");
  EXPECT_FALSE(sysinfo::IsNtfsOrRefsDrive(u'F'));
  EXPECT_FALSE(sysinfo::IsNtfsOrRefsDrive(u'Q'));
  // tmpfs reports as a RAM disk, and an absent letter as having no root directory.
  EXPECT_EQ(platform::GetDriveType(u"G:\\"), platform::DRIVE_RAMDISK);
  EXPECT_EQ(platform::GetDriveType(u"Q:\\"), platform::DRIVE_NO_ROOT_DIR);
  EXPECT_TRUE(sysinfo::IsUsbDrive(u'D'));
  EXPECT_TRUE(sysinfo::IsPathOnUsb(u"d:\\x"));
  EXPECT_FALSE(sysinfo::IsUsbDrive(u'C'));
  EXPECT_TRUE(sysinfo::IsPathOnSystemDrive(u"c:/"));
  EXPECT_FALSE(sysinfo::IsPathOnSystemDrive(u"D:/"));
}

TEST(FixedDrives, SpacesAndBestDrive) {
  HostFixture host;
  SetUpDrives(host, {{'C', Kind::kHdd, "ext4", 30000}, {'D', Kind::kSsd, "ext4", 50000},
               {'E', Kind::kUsbHdd, "ext4", 90000}, {'F', Kind::kSsd, "vfat", 90000},
               {'G', Kind::kHdd, "xfs", 50000}});
  // USB E: and FAT F: are not fixed drives; the rest come in letter order with their free MiB.
  const auto spaces = sysinfo::GetFixedDriveSpaces();
  std::string got;
  for (const auto& s : spaces) got += std::string(1, static_cast<char>(s.letter)) + std::to_string(s.free_mib) + " ";
  EXPECT_EQ(got, "C30000 D50000 G50000 ");

  // D: and G: tie; the later letter wins.
  const auto best = sysinfo::PickBestDrive();
  EXPECT_EQ(best.letter, u'G');
  // free_bytes is MiB shifted left by 20: 50000 MiB is 52428800000 bytes.
  EXPECT_EQ(best.free_bytes, 50000ull << 20);
  // The write test leaves nothing behind.
  for (char letter : {'C', 'D', 'G'}) {
    // DriveHostRoot gives the host directory behind each letter that PickBestDrive considered.
    auto root = platform::DriveHostRoot(static_cast<WChar>(letter));
    ASSERT_TRUE(root);
    EXPECT_TRUE(fs::is_empty(*root)) << letter;
  }
}

TEST(FixedDrives, NoQualifyingDriveGivesCWithNothingFree) {
  HostFixture host;
  SetUpDrives(host, {{'C', Kind::kUsbHdd, "ext4", 30000}, {'D', Kind::kSsd, "nfs", 50000}});
  // C: is USB and D: is on NFS, so nothing qualifies and the fallback is C: with 0 bytes.
  const auto best = sysinfo::PickBestDrive();
  EXPECT_EQ(best.letter, u'C');
  EXPECT_EQ(best.free_bytes, 0u);
  EXPECT_TRUE(sysinfo::GetFixedDriveSpaces().empty());
}

}  // namespace

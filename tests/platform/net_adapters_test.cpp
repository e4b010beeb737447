/*
 * Checks, against a fake host built by HostFixture, how the platform layer lists network adapters,
 * reads how each adapter is connected, and reads disk identity. Each test first adds adapters, bus
 * devices, disks and raw host files to the fixture, and only then calls the platform function,
 * which reads what the fixture wrote. The expected values show which inputs get normalized: MAC
 * text becomes bytes, padded strings are trimmed, and bus paths become Windows-style device
 * instance identifiers.
 */
#include "platform/net_adapters.h"

#include <gtest/gtest.h>

#include "platform/block_devices.h"
#include "support/host_fixture.h"

namespace {

using sysinfo_test::FixtureAdapter;
using sysinfo_test::FixtureDisk;

TEST(NetAdapters, ListedByIndexWithTypesAndNoLoopback) {
  sysinfo_test::HostFixture host;
  host.AddNetAdapter(sysinfo_test::MakeAdapter("wlp2s0", "aa:bb:cc:00:00:04", "pci0000:00/0000:02:00.0", true, 1, 4));
  host.AddNetAdapter(sysinfo_test::MakeAdapter("lo", "00:00:00:00:00:00", "", false, 772, 1));
  host.AddNetAdapter(sysinfo_test::MakeAdapter("enp0s31f6", "AA:BB:CC:00:00:02", "pci0000:00/0000:00:1f.6"));
  host.AddNetAdapter(sysinfo_test::MakeAdapter("ppp0", "", "", false, 512, 5));
  host.AddNetAdapter(sysinfo_test::MakeAdapter("tun0", "", "", false, 65534, 3));
  const auto adapters = platform::GetAdaptersInfo();
  // Five adapters are added but lo is dropped. The other four come back ordered by the index
  // passed to MakeAdapter, not by the order they were added, so tun0 with 3 precedes wlp2s0 with 4
  // and ppp0 with 5.
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "enp0s31f6");
  // Upper-case MAC text parses to the same bytes as lower case.
  EXPECT_EQ(adapters[0].address, (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0, 0, 2}));
  EXPECT_EQ(adapters[0].type, platform::MIB_IF_TYPE_ETHERNET);
  EXPECT_EQ(adapters[1].name, "tun0");
  // An adapter given no MAC text yields an empty address.
  EXPECT_TRUE(adapters[1].address.empty());
  EXPECT_EQ(adapters[1].type, platform::MIB_IF_TYPE_OTHER);
  EXPECT_EQ(adapters[2].type, platform::IF_TYPE_IEEE80211);
  EXPECT_EQ(adapters[3].type, platform::MIB_IF_TYPE_PPP);
}

TEST(NetAdapters, ConnectionFactsTellTheBusOfPhysicalAdapters) {
  sysinfo_test::HostFixture host;
  host.AddBusDevice("pci0000:00/0000:00:1f.6", "pci");
  host.WriteHostFile("sys/devices/pci0000:00/0000:00:1f.6/vendor", "0x8086\n");
  host.WriteHostFile("sys/devices/pci0000:00/0000:00:1f.6/device", "0x15f3\n");
  host.AddBusDevice("pci0000:00/0000:00:14.0", "pci");
  host.AddBusDevice("pci0000:00/0000:00:14.0/usb1/1-2", "usb");
  host.AddBusDevice("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb");
  host.AddBusDevice("pci0000:00/0000:00:03.0", "pci");
  host.AddBusDevice("pci0000:00/0000:00:03.0/virtio0", "virtio");
  host.AddNetAdapter(sysinfo_test::MakeAdapter("eth0", "02:00:00:00:00:01", "pci0000:00/0000:00:1f.6"));
  host.AddNetAdapter(sysinfo_test::MakeAdapter("usb0", "02:00:00:00:00:02", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0"));
  host.AddNetAdapter(sysinfo_test::MakeAdapter("wlan0", "02:00:00:00:00:03", "pci0000:00/0000:00:1f.6", true));
  host.AddNetAdapter(sysinfo_test::MakeAdapter("ens3", "02:00:00:00:00:04", "pci0000:00/0000:00:03.0/virtio0"));
  host.AddNetAdapter(sysinfo_test::MakeAdapter("br0", "02:00:00:00:00:05"));

  struct Case {
    const char* name;
    std::optional<uint32_t> media_subtype;
    std::optional<std::string> pnp_instance_id;
  };
  // The PCI identifier gets VEN_ and DEV_ parts only where vendor and device files exist, as for
  // eth0; ens3's PCI slot has none, so only the slot is kept. A USB adapter uses the last part of
  // its path. wlan0 shares eth0's device, but the true fourth argument to MakeAdapter changes its
  // subtype to 2. br0 has no bus path, and unknown or path-like names get neither fact.
  const Case cases[] = {
      {"eth0", 1u, "PCI\\VEN_8086&DEV_15F3\\0000:00:1f.6"},
      {"usb0", 1u, "USB\\1-2:1.0"},
      {"wlan0", 2u, "PCI\\VEN_8086&DEV_15F3\\0000:00:1f.6"},
      {"ens3", 1u, "PCI\\0000:00:03.0"},  // a virtual machine's virtio card sits on PCI
      {"br0", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      {"../lo", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto facts = platform::ReadAdapterConnection(c.name);
    // One loop checks every case, so each failure is tagged with the adapter's name.
    EXPECT_EQ(facts.media_subtype, c.media_subtype) << c.name;
    EXPECT_EQ(facts.pnp_instance_id, c.pnp_instance_id) << c.name;
  }
}

TEST(DiskIdentity, SerialAndFirmwareFromEachKindOfDisk) {
  sysinfo_test::HostFixture host;
  // The model here carries trailing spaces and the serial below carries leading ones; both come
  // back trimmed.
  host.AddDisk({"nvme0n1", "pci0000:00/0000:01:00.0/nvme/nvme0", 259, 0, 0, 0, false, "Fast NVMe 1TB   "});
  host.SetDiskIdentity("nvme0n1", "  S4EWNX0R123456", "2B2QEXM7");
  const FixtureDisk sata{"sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", 8, 0, 1, 0, false,
                         "Spinning Disk"};
  // For a SATA disk, the serial comes from the vpd_pg80 file after its four-byte header, with
  // leading spaces dropped. The firmware comes from rev without its newline.
  host.AddDisk(sata);
  // The unit serial number page: header 00 80 00 len, then the serial.
  host.WriteHostFile("sys/devices/" + sata.bus_path + "/vpd_pg80", std::string("\x00\x80\x00\x0a  WD-12345", 14));
  host.WriteHostFile("sys/devices/" + sata.bus_path + "/rev", "01.0\n");
  // A virtio disk keeps its serial in a serial file under its block folder.
  host.AddDisk({"vda", "pci0000:00/0000:00:05.0/virtio2", 254, 0, 0, 0, false, ""});
  host.WriteHostFile("sys/devices/pci0000:00/0000:00:05.0/virtio2/block/vda/serial", "qemu-disk-7\n");
  host.AddDisk({"loop0", "virtual", 7, 0, 0, 0, false, ""});

  const auto nvme = platform::ReadDiskFacts("nvme0n1");
  ASSERT_TRUE(nvme.has_value());
  EXPECT_EQ(nvme->serial, "S4EWNX0R123456");
  EXPECT_EQ(nvme->model, "Fast NVMe 1TB");
  EXPECT_EQ(nvme->firmware, "2B2QEXM7");
  const auto sda = platform::ReadDiskFacts("sda");
  ASSERT_TRUE(sda.has_value());
  EXPECT_EQ(sda->serial, "WD-12345");
  EXPECT_EQ(sda->firmware, "01.0");
  EXPECT_EQ(platform::ReadDiskFacts("vda")->serial, "qemu-disk-7");
  // A disk on the virtual path still yields facts, only with an empty serial.
  EXPECT_EQ(platform::ReadDiskFacts("loop0")->serial, "");
}

}  // namespace

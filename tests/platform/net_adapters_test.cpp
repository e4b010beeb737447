#include "platform/net_adapters.h"

#include <gtest/gtest.h>

#include "platform/block_devices.h"
#include "sysinfo/host_fixture.h"

namespace {

using sysinfo_test::FixtureAdapter;
using sysinfo_test::FixtureDisk;

TEST(NetAdapters, ListedByIndexWithTypesAndNoLoopback) {
  sysinfo_test::HostFixture host;
  host.AddNetAdapter({.name = "wlp2s0", .ifindex = 4, .address = "aa:bb:cc:00:00:04", .wireless = true,
                      .device_path = "pci0000:00/0000:02:00.0"});
  host.AddNetAdapter({.name = "lo", .ifindex = 1, .address = "00:00:00:00:00:00", .arp_type = 772});
  host.AddNetAdapter({.name = "enp0s31f6", .ifindex = 2, .address = "AA:BB:CC:00:00:02",
                      .device_path = "pci0000:00/0000:00:1f.6"});
  host.AddNetAdapter({.name = "ppp0", .ifindex = 5, .address = "", .arp_type = 512});
  host.AddNetAdapter({.name = "tun0", .ifindex = 3, .address = "", .arp_type = 65534});
  const auto adapters = platform::GetAdaptersInfo();
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "enp0s31f6");
  EXPECT_EQ(adapters[0].address, (std::vector<uint8_t>{0xaa, 0xbb, 0xcc, 0, 0, 2}));
  EXPECT_EQ(adapters[0].type, platform::MIB_IF_TYPE_ETHERNET);
  EXPECT_EQ(adapters[1].name, "tun0");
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
  host.AddNetAdapter({.name = "eth0", .address = "02:00:00:00:00:01", .device_path = "pci0000:00/0000:00:1f.6"});
  host.AddNetAdapter({.name = "usb0", .address = "02:00:00:00:00:02",
                      .device_path = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0"});
  host.AddNetAdapter({.name = "wlan0", .address = "02:00:00:00:00:03", .wireless = true,
                      .device_path = "pci0000:00/0000:00:1f.6"});
  host.AddNetAdapter({.name = "ens3", .address = "02:00:00:00:00:04", .device_path = "pci0000:00/0000:00:03.0/virtio0"});
  host.AddNetAdapter({.name = "br0", .address = "02:00:00:00:00:05"});

  struct Case {
    const char* name;
    std::optional<uint32_t> media_subtype;
    std::optional<std::string> pnp_instance_id;
  };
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
    EXPECT_EQ(facts.media_subtype, c.media_subtype) << c.name;
    EXPECT_EQ(facts.pnp_instance_id, c.pnp_instance_id) << c.name;
  }
}

TEST(DiskIdentity, SerialAndFirmwareFromEachKindOfDisk) {
  sysinfo_test::HostFixture host;
  host.AddDisk({.name = "nvme0n1", .bus_path = "pci0000:00/0000:01:00.0/nvme/nvme0", .major = 259,
                .model = "Fast NVMe 1TB   ", .serial = "  S4EWNX0R123456", .firmware = "2B2QEXM7"});
  FixtureDisk sata{.name = "sda", .bus_path = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
                   .model = "Spinning Disk"};
  host.AddDisk(sata);
  // The unit serial number page: header 00 80 00 len, then the serial.
  host.WriteHostFile("sys/devices/" + sata.bus_path + "/vpd_pg80", std::string("\x00\x80\x00\x0a  WD-12345", 14));
  host.WriteHostFile("sys/devices/" + sata.bus_path + "/rev", "01.0\n");
  host.AddDisk({.name = "vda", .bus_path = "pci0000:00/0000:00:05.0/virtio2", .major = 254});
  host.WriteHostFile("sys/devices/pci0000:00/0000:00:05.0/virtio2/block/vda/serial", "qemu-disk-7\n");
  host.AddDisk({.name = "loop0", .bus_path = "virtual", .major = 7});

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
  EXPECT_EQ(platform::ReadDiskFacts("loop0")->serial, "");
}

}  // namespace

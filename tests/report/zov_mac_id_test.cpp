/*
 * Tests the machine-bound device id of ZovMacID. The generator derives the id from the MAC of the
 * best-ranked network adapter and from the first disk that reports a serial. It stores the result
 * in a protected id file and in a shared section named "ZovGuid", and every process must end up
 * with one id. A HostFixture supplies the hardware. The helpers rebuild the expected id as the
 * lower-case MD5 of the MAC text followed by disk serial, model and firmware, and they read or
 * write the id file as a header, a Base64 blob from CryptProtectData, a zero byte and an encrypted
 * line. TearDown forgets the cached id and the testing knobs, so every case computes as a new
 * process does.
 */
#include "report/zov_mac_id.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/md5.h"
#include "platform/data_protection.h"
#include "platform/file_mapping.h"
#include "platform/named_object.h"
#include "platform/paths.h"
#include "platform/shared_section.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/host_fixture.h"

namespace {
namespace fs = std::filesystem;
using sysinfo_test::FixtureAdapter;
using sysinfo_test::FixtureDisk;

// The leading spaces stay in the text, and the expected cpu digest hashes it exactly as written.
constexpr char kCpuBrand[] = "  Test CPU @ 3.00GHz";
constexpr char kPciNic[] = "pci0000:00/0000:00:1f.6";
constexpr char kPciNic2[] = "pci0000:00/0000:00:1c.0";
constexpr char kUsbNic[] = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0";
constexpr char kMac[] = "3c:7c:3f:aa:bb:01";
// kMac with its colons dropped; this is the form that goes into the id and into the mac digest.
constexpr char kMacText[] = "3c7c3faabb01";
constexpr char kSerial[] = "SER123";
constexpr char kModel[] = "Model X";
constexpr char kFirmware[] = "FW1";

std::string Md5Lower(const std::string& bytes) {
  std::string hex = Md5Hex(bytes.data(), static_cast<int32_t>(bytes.size()));
  // The digest is lowered so it can be compared with the lower-case ids, whatever casing Md5Hex
  // produces.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return hex;
}

std::string DiskText() { return std::string(kSerial) + kModel + kFirmware; }

fs::path IdFile() { return *platform::ToHostPath(*ZovMacID::IdFilePath()); }

std::string GenerateText() {
  ZovMacID::RawDeviceId id{};
  ZovMacID::CSeqIDGenerator generator;
  EXPECT_TRUE(generator.GenerateDeviceId(id));
  return ZovMacID::DeviceIdText(id);
}

// The protected record of the id file; "" when it cannot be read.
std::string StoredRecord() {
  const std::string content = test_support::ReadFile(IdFile());
  const std::string head = "[ZovGuid]\r\nguid=";
  if (content.rfind(head, 0) != 0) return {};
  // The record ends at the first zero byte after the header. A file without the header or without
  // that zero gives "", so the comparisons fail instead of throwing.
  const size_t end = content.find('\0', head.size());
  if (end == std::string::npos) return {};
  // value_or turns a blob that CryptUnprotectData cannot open, such as one protected under another
  // profile root, into "".
  return platform::CryptUnprotectData(base::Base64Decode(content.substr(head.size(), end - head.size())))
      .value_or(std::string());
}

std::string Record(const std::string& id, const std::string& mac, const std::string& hdd, const std::string& cpu) {
  // The field order follows the record the generator writes. StoredIdFilesAcceptedOrRejected shows
  // that a record ending after the cpu field, without &hashway=1, is rejected.
  return "guid=" + id + "&mac=" + mac + "&hdd=" + hdd + "&cpu=" + cpu + "&hashway=1";
}

void WriteIdFile(const std::string& record, const std::string& encrypted_line = "encrypted=1\r\n",
                 bool protect = true) {
  // With protect false, the plain record is Base64-encoded directly, giving a file the generator
  // must reject.
  const std::string blob = protect ? *platform::CryptProtectData(record, u"VireloGuidData") : record;
  std::string content = "[ZovGuid]\r\nguid=" + base::Base64Encode(blob);
  // The zero byte closes the Base64 value before the encrypted line, matching the 16-byte tail
  // that the first case finds in files the generator writes.
  content.push_back('\0');
  content += "\r\n" + encrypted_line;
  fs::create_directories(IdFile().parent_path());
  test_support::WriteFile(IdFile(), content);
}

class DeviceIdTest : public testing::Test {
 protected:
  // The bus of each fixture device lets the generator rank adapters: two PCI functions, a USB
  // controller on PCI, a hub below it and the USB network interface.
  void SetUp() override {
    ZovMacID::SetCpuBrandForTesting(kCpuBrand);
    host_.AddBusDevice(kPciNic, "pci");
    host_.AddBusDevice(kPciNic2, "pci");
    host_.AddBusDevice("pci0000:00/0000:00:14.0", "pci");
    host_.AddBusDevice("pci0000:00/0000:00:14.0/usb1/1-2", "usb");
    host_.AddBusDevice(kUsbNic, "usb");
  }
  // The id, the shared section and the testing knobs are the process's:
  // the next case computes as a new process does.
  void TearDown() override { ZovMacID::ForgetDeviceIdForTesting(); }

  void AddStandardMachine() {
    host_.AddNetAdapter(sysinfo_test::MakeAdapter("eth0", kMac, kPciNic));
    AddDisk();
  }
  void AddDisk() {
    host_.AddDisk({"sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", 8, 0, 1, 0, false, kModel});
    host_.SetDiskIdentity("sda", kSerial, kFirmware);
  }
  // The id that AddStandardMachine must produce: MD5 of "3c7c3faabb01" followed by "SER123Model
  // XFW1", in lower case.
  std::string StandardId() const { return Md5Lower(std::string(kMacText) + DiskText()); }

  sysinfo_test::HostFixture host_;
};

TEST_F(DeviceIdTest, ComputedFromTheHardwareAndKeptInTheProtectedIdFile) {
  AddStandardMachine();
  const std::string& id = ZovMacID::ProcessDeviceIdText();
  EXPECT_EQ(id, StandardId());
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call returns the same cached object, not a recomputed copy.
  EXPECT_EQ(&ZovMacID::ProcessDeviceIdText(), &id);

  struct stat st;
  ASSERT_EQ(stat(IdFile().c_str(), &st), 0);
  // The id file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = test_support::ReadFile(IdFile());
  EXPECT_EQ(content.rfind("[ZovGuid]\r\nguid=", 0), 0u);
  // 16 bytes: the zero, CR LF, "encrypted=1" and CR LF. The length is passed explicitly because
  // the literal starts with a zero.
  const std::string tail("\0\r\nencrypted=1\r\n", 16);
  ASSERT_GE(content.size(), tail.size());
  EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
  EXPECT_EQ(StoredRecord(), Record(id, Md5Lower(kMacText), Md5Lower(DiskText()), Md5Lower(kCpuBrand)));

  // The processes of this executable find it in the shared section.
  auto section = platform::SharedImageSection::Open("ZovGuid", 32);
  ASSERT_NE(section, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(section->data());
  uint32_t state = 0;
  std::memcpy(&state, bytes, sizeof state);
  EXPECT_EQ(state, 1u);
  ZovMacID::RawDeviceId shared{};
  std::memcpy(shared.data(), bytes + 16, shared.size());
  EXPECT_EQ(ZovMacID::DeviceIdText(shared), id);
  bool found = false;
  // Named objects appear as files in platform::ObjectFolder, and at least one of them must carry
  // "ZovGuid" in its name.
  for (const auto& entry : fs::directory_iterator(platform::ObjectFolder())) {
    if (entry.path().filename().string().find("ZovGuid") == std::string::npos) continue;
    found = true;
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the shared block is owner-only";
  }
  EXPECT_TRUE(found);
}

TEST_F(DeviceIdTest, TheBestRankedAdapterGivesTheMac) {
  const FixtureAdapter pci_wired = sysinfo_test::MakeAdapter("eth0", "02:00:00:00:00:01", kPciNic);
  const FixtureAdapter pci_wired2 = sysinfo_test::MakeAdapter("eth1", "02:00:00:00:00:02", kPciNic2);
  const FixtureAdapter usb_wired = sysinfo_test::MakeAdapter("usb0", "02:00:00:00:00:03", kUsbNic);
  const FixtureAdapter wireless = sysinfo_test::MakeAdapter("wlan0", "02:00:00:00:00:04", kPciNic2, true);
  const FixtureAdapter bridge = sysinfo_test::MakeAdapter("br0", "02:00:00:00:00:05");
  const FixtureAdapter tunnel = sysinfo_test::MakeAdapter("tun0", "", "", false, 65534);
  struct Case {
    const char* what;
    std::vector<FixtureAdapter> adapters;  // in index order
    const char* mac_text;
  };
  const Case cases[] = {
      {"a physical adapter beats a virtual one listed first", {bridge, pci_wired}, "020000000001"},
      {"PCI beats USB listed first", {usb_wired, pci_wired}, "020000000001"},
      {"USB does not beat PCI listed first", {pci_wired, usb_wired}, "020000000001"},
      {"a wireless adapter never replaces one taken first", {usb_wired, wireless}, "020000000003"},
      {"wired PCI replaces wireless listed first", {wireless, pci_wired}, "020000000001"},
      {"a rank tie keeps the earlier adapter", {pci_wired2, pci_wired}, "020000000002"},
      {"an adapter without an address is passed over", {tunnel, usb_wired}, "020000000003"},
  };
  for (const Case& c : cases) {
    host_.ClearNetAdapters();
    // Indices rise in list order from 2, so "listed first" in a case name means the lower
    // interface index.
    int index = 2;
    for (FixtureAdapter a : c.adapters) {
      a.ifindex = index++;
      host_.AddNetAdapter(a);
    }
    // Without this, the id stored by the previous case would be read back instead of computed.
    fs::remove(IdFile());
    EXPECT_EQ(GenerateText(), Md5Lower(c.mac_text)) << c.what;
  }
}

TEST_F(DeviceIdTest, AMachineWithoutMacOrDiskGetsARandomIdKeptLikeAnyOther) {
  // With no adapter, the record's mac field holds the digest of this fixed text. The id itself
  // must differ from that digest: it is a random 32-character id.
  const std::string fixed_mac_id = Md5Lower("1a2b3c4d5e6f");
  const std::string first = GenerateText();
  EXPECT_NE(first, fixed_mac_id);
  EXPECT_EQ(first.size(), 32u);
  // The hdd field is empty when no disk answers.
  EXPECT_EQ(StoredRecord(), Record(first, Md5Lower("1a2b3c4d5e6f"), "", Md5Lower(kCpuBrand)));
  EXPECT_EQ(GenerateText(), first) << "read back from the id file";
  fs::remove(IdFile());
  const std::string second = GenerateText();
  // Once the file is gone, a new random id is drawn.
  EXPECT_NE(second, first);
  EXPECT_NE(second, fixed_mac_id);
}

TEST_F(DeviceIdTest, StableAcrossRunsThroughTheIdFile) {
  AddStandardMachine();
  test_support::TempDir out;
  auto run = [&](const std::string& name) {
    const fs::path file = out.path() / name;
    // Each run is a forked child that exits before the next one starts. The second child sees a
    // different adapter and still returns the first id.
    auto child = test_support::ChildProcess::Fork([file] {
      test_support::WriteFile(file, ZovMacID::ProcessDeviceIdText());
      return 0;
    });
    EXPECT_EQ(child.Wait(), 0);
    return test_support::ReadFile(file);
  };
  const std::string first = run("first");
  EXPECT_EQ(first, StandardId());
  // A new network card: the id stays, as the file still records every part.
  host_.ClearNetAdapters();
  host_.AddNetAdapter(sysinfo_test::MakeAdapter("eth9", "02:99:99:99:99:99", kPciNic));
  EXPECT_EQ(run("second"), first);
}

TEST_F(DeviceIdTest, ProcessesStartedAtOnceGetOneId) {
  // No hardware: each process alone would make a random id of its own.
  test_support::TempDir out;
  const fs::path go = out.path() / "go";
  constexpr int kProcesses = 4;
  std::vector<test_support::ChildProcess> children;
  for (int i = 0; i < kProcesses; ++i) {
    const fs::path file = out.path() / std::to_string(i);
    // Every child blocks until the go file exists, so all four start computing at nearly the same
    // moment and must still agree on a single id.
    children.push_back(test_support::ChildProcess::Fork([file, go] {
      if (!test_support::WaitForFile(go)) return 1;
      test_support::WriteFile(file, ZovMacID::ProcessDeviceIdText());
      return 0;
    }));
  }
  // Creating the go file releases all the children at once.
  test_support::WriteFile(go, "");
  std::set<std::string> ids;
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(children[static_cast<size_t>(i)].Wait(), 0);
    ids.insert(test_support::ReadFile(out.path() / std::to_string(i)));
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.begin()->size(), 32u);
}

TEST_F(DeviceIdTest, ARecordWithoutTheDiskIsReplacedOnceTheDiskAnswers) {
  host_.AddNetAdapter(sysinfo_test::MakeAdapter("eth0", kMac, kPciNic));
  const std::string without_disk = GenerateText();
  // With only the MAC, the id is the digest of the MAC text alone, and the record's hdd field
  // stays empty.
  EXPECT_EQ(without_disk, Md5Lower(kMacText));
  EXPECT_EQ(StoredRecord(), Record(without_disk, Md5Lower(kMacText), "", Md5Lower(kCpuBrand)));
  AddDisk();
  // Once the disk answers, the next generation replaces both the id and the stored record instead
  // of keeping the disk-less one.
  const std::string with_disk = GenerateText();
  EXPECT_EQ(with_disk, StandardId());
  EXPECT_EQ(StoredRecord(), Record(with_disk, Md5Lower(kMacText), Md5Lower(DiskText()), Md5Lower(kCpuBrand)));
}

TEST_F(DeviceIdTest, TheFirstDriveThatTellsItsSerialBehindManyLoopDevices) {
  host_.AddNetAdapter(sysinfo_test::MakeAdapter("eth0", kMac, kPciNic));
  // Twenty loop devices and a card without a serial come before the NVMe drive, whose serial,
  // model and firmware must be the ones used.
  for (int i = 0; i < 20; ++i) {
    host_.AddDisk({"loop" + std::to_string(i), "virtual", 7, i, 0, 0, false, ""});
  }
  // A drive without a serial is passed over.
  host_.AddDisk({"mmcblk0", "platform/mmc0/mmc0:0001", 179, 0, 0, 0, false, "Card"});
  host_.AddDisk({"nvme0n1", "pci0000:00/0000:01:00.0/nvme/nvme0", 259, 0, 0, 0, false, kModel});
  host_.SetDiskIdentity("nvme0n1", kSerial, kFirmware);
  EXPECT_EQ(GenerateText(), StandardId());
}

TEST_F(DeviceIdTest, StoredIdFilesAcceptedOrRejected) {
  AddStandardMachine();
  // A fixed id the hardware would not produce, so it shows whether the stored file was taken.
  const std::string stored = "00112233445566778899aabbccddeeff";
  const std::string mac = Md5Lower(kMacText);
  const std::string hdd = Md5Lower(DiskText());
  const std::string cpu = Md5Lower(kCpuBrand);
  struct Case {
    const char* what;
    std::string record;
    std::string encrypted_line;
    bool protect;
    bool accepted;
  };
  // A stored id is accepted in these cases only with encrypted=1, a protected record, 32 hex
  // characters and every field through hashway. Other hardware digests alone do not reject it
  // outside force mode.
  const Case cases[] = {
      {"a complete record", Record(stored, mac, hdd, cpu), "encrypted=1\r\n", true, true},
      {"other hardware, not in force mode", Record(stored, "aa", "bb", "cc"), "encrypted=1\r\n", true, true},
      {"encrypted 0", Record(stored, mac, hdd, cpu), "encrypted=0\r\n", true, false},
      {"no encrypted value", Record(stored, mac, hdd, cpu), "", true, false},
      {"an id of 31 characters", Record(stored.substr(1), mac, hdd, cpu), "encrypted=1\r\n", true, false},
      {"an id that is no hex", Record("zz" + stored.substr(2), mac, hdd, cpu), "encrypted=1\r\n", true, false},
      {"the CPU digest as the unread last piece", "guid=" + stored + "&mac=" + mac + "&hdd=" + hdd + "&cpu=" + cpu,
       "encrypted=1\r\n", true, false},
      {"a record that is not protected", Record(stored, mac, hdd, cpu), "encrypted=1\r\n", false, false},
  };
  for (const Case& c : cases) {
    WriteIdFile(c.record, c.encrypted_line, c.protect);
    const std::string id = GenerateText();
    EXPECT_EQ(id, c.accepted ? stored : StandardId()) << c.what;
    if (!c.accepted) {
      // A rejected file is overwritten with a record for the id computed from the hardware.
      EXPECT_EQ(StoredRecord(), Record(StandardId(), mac, hdd, cpu)) << c.what << ": rewritten";
    }
  }
}

TEST_F(DeviceIdTest, AnIdFileCopiedToAnotherUsersProfileCannotBeRead) {
  // No hardware, so an id that is not read back is a new random one.
  const std::string mine = GenerateText();
  const std::string copied = test_support::ReadFile(IdFile());
  // PELRIN_WINROOT moves the profile root: the id file's location and the protection key both
  // follow it, so the copied blob cannot be opened there.
  const std::string saved_root = std::getenv("PELRIN_WINROOT");
  test_support::TempDir other;
  setenv("PELRIN_WINROOT", (other.path() / "root").c_str(), 1);
  // Checks that protection works under the new root before the copied file is tried.
  ASSERT_TRUE(platform::CryptProtectData("its own key", u"").has_value());
  fs::create_directories(IdFile().parent_path());
  test_support::WriteFile(IdFile(), copied);
  const std::string theirs = GenerateText();
  EXPECT_NE(theirs, mine);
  EXPECT_NE(test_support::ReadFile(IdFile()), copied) << "rejected and rewritten";
  // 37 characters: "guid=" followed by the 32-character id.
  EXPECT_EQ(StoredRecord().substr(0, 37), "guid=" + theirs);
  setenv("PELRIN_WINROOT", saved_root.c_str(), 1);
  // Back under the first root, the untouched original file still yields the first id.
  EXPECT_EQ(GenerateText(), mine) << "the owner still reads it";
}

TEST_F(DeviceIdTest, ForceComputesAfreshWithoutChangingTheCachedId) {
  AddStandardMachine();
  const std::string cached = ZovMacID::ProcessDeviceIdText();
  ASSERT_EQ(cached, StandardId());
  // Only the MAC changed: the CPU and the disk still match the record.
  host_.ClearNetAdapters();
  host_.AddNetAdapter(sysinfo_test::MakeAdapter("eth0", "02:11:11:11:11:11", kPciNic));
  // In force mode the id is recomputed from the hardware, but the stored id is kept while the
  // record's cpu and hdd digests still match, even though the MAC differs.
  EXPECT_EQ(ZovMacID::ForcedDeviceIdText(), cached);
  // Another processor: the record no longer fits.
  ZovMacID::SetCpuBrandForTesting("Other CPU");
  const std::string forced = ZovMacID::ForcedDeviceIdText();
  // With the CPU changed, the record is rejected and the new id is MD5 of "021111111111" followed
  // by the disk text.
  EXPECT_EQ(forced, Md5Lower(std::string("021111111111") + DiskText()));
  // Neither the process cache nor the shared section changes; forcing only rewrites the id file.
  EXPECT_EQ(ZovMacID::ProcessDeviceIdText(), cached);
  auto section = platform::SharedImageSection::Open("ZovGuid", 32);
  ASSERT_NE(section, nullptr);
  ZovMacID::RawDeviceId shared{};
  std::memcpy(shared.data(), static_cast<const uint8_t*>(section->data()) + 16, shared.size());
  EXPECT_EQ(ZovMacID::DeviceIdText(shared), cached);
  // Force mode stays on: the stored record now fits the machine again.
  EXPECT_EQ(GenerateText(), forced);
}

TEST_F(DeviceIdTest, AReaderNeverSeesHalfAnIdFile) {
  AddStandardMachine();
  ASSERT_FALSE(GenerateText().empty());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Every snapshot must start with the header and end with the encrypted line. A file caught in
  // the middle of a write would miss one of them.
  std::thread reader([&] {
    const std::string tail = "encrypted=1\r\n";
    while (!done.load()) {
      const std::string content = test_support::ReadFile(IdFile());
      if (content.rfind("[ZovGuid]\r\nguid=", 0) != 0 || content.size() < tail.size() ||
          content.compare(content.size() - tail.size(), tail.size(), tail) != 0) {
        ++torn;
      }
    }
  });
  // In force mode every change of processor rejects the file and rewrites it.
  constexpr int kRewrites = 100;
  // Each new CPU brand makes the stored record mismatch, so each call rewrites the file.
  for (int i = 0; i < kRewrites; ++i) {
    ZovMacID::SetCpuBrandForTesting("CPU " + std::to_string(i));
    (void)ZovMacID::ForcedDeviceIdText();
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The MAC and disk never changed, so the last rewrite records StandardId again.
  EXPECT_EQ(StoredRecord().substr(0, 37), "guid=" + StandardId());
  // Every entry left in the id file's folder must be the id file itself.
  for (const auto& entry : fs::directory_iterator(IdFile().parent_path())) {
    EXPECT_EQ(entry.path(), IdFile()) << "no temporary file is left behind";
  }
}

// Marks the section "being computed" as a process that is at it would.
void ClaimSection(platform::SharedImageSection& section) {
  // The held byte of the mapping belongs to the claiming process. The state word is set to 255
  // with an atomic store, so other processes see the claim as a whole word.
  platform::HoldMappingByte(section.mapping(), 4, true);
  std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(section.data())).store(255);
}

TEST_F(DeviceIdTest, AComputationThatNeverEndsIsWaitedForOnlySoLong) {
  AddStandardMachine();
  auto section = platform::SharedImageSection::Open("ZovGuid", 32);
  ASSERT_NE(section, nullptr);
  ClaimSection(*section);  // alive, but never done
  // The claim never finishes, so the wait ends after 50 ms and this process computes the id
  // itself.
  ZovMacID::SetComputeWaitLimitForTesting(std::chrono::milliseconds(50));
  EXPECT_EQ(ZovMacID::ProcessDeviceIdText(), StandardId());
}

TEST_F(DeviceIdTest, AComputingProcessThatDiedIsNotWaitedFor) {
  AddStandardMachine();
  // The parent's own mapping keeps the section, and the child's 255 in it, alive after the child
  // is killed.
  auto section = platform::SharedImageSection::Open("ZovGuid", 32);  // keeps the section alive
  ASSERT_NE(section, nullptr);
  auto child = test_support::ChildProcess::Fork([] {
    auto own = platform::SharedImageSection::Open("ZovGuid", 32);
    if (!own) return 1;
    ClaimSection(*own);
    for (;;) pause();
  });
  std::atomic_ref<uint32_t> state(*static_cast<uint32_t*>(section->data()));
  // Waiting until the claim is visible makes sure the kill hits a claim that is still in progress.
  ASSERT_TRUE(test_support::WaitFor([&] { return state.load() == 255; }));
  child.Kill();
  // Only the death may end the wait: the limit is far beyond any test.
  ZovMacID::SetComputeWaitLimitForTesting(std::chrono::hours(1));
  EXPECT_EQ(ZovMacID::ProcessDeviceIdText(), StandardId());
  // This process computes its id without taking over the block: the state stays as the dead child
  // left it.
  EXPECT_EQ(state.load(), 255u) << "the shared block is left to its computer";
}

}  // namespace

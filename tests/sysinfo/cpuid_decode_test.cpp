/*
 * Tests the CPUID decoders against made-up processors. FakeCpu answers each leaf from a map and
 * returns zeros for any other. Each table case builds or edits one such processor and checks the
 * vendor, virtualisation, hypervisor or brand result, and the last test checks vendor names,
 * including an out-of-range value.
 */
#include "sysinfo/cpuid_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

using platform::CpuidRegs;
using sysinfo::CpuidSource;

// Copies the four characters into a register value in memory order, so the first character becomes
// the value's first byte.
uint32_t R(const char (&four)[5]) {
  uint32_t v = 0;
  std::memcpy(&v, four, 4);
  return v;
}

// A made-up processor: leaves it does not list read as zeros.
struct FakeCpu {
  std::map<uint32_t, CpuidRegs> leaves;
  CpuidSource Source() const {
    // The source reads through `this`, so it sees edits made to `leaves` after Source() was
    // called, and the FakeCpu must outlive the source.
    return [this](uint32_t leaf) {
      auto it = leaves.find(leaf);
      return it == leaves.end() ? CpuidRegs{} : it->second;
    };
  }
};

// The parameters come in the order the vendor text is read (ebx, edx, ecx), while the initializer
// lists ecx before edx, so the last two words swap places.
FakeCpu Vendor(uint32_t max_leaf, const char (&ebx)[5], const char (&edx)[5], const char (&ecx)[5]) {
  FakeCpu cpu;
  cpu.leaves[0] = CpuidRegs{max_leaf, R(ebx), R(ecx), R(edx)};
  return cpu;
}

TEST(CpuidDecode, VendorAndVirtualisationSupport) {
  struct Case {
    const char* name;
    FakeCpu cpu;
    uint32_t leaf1_ecx;
    uint32_t ext_ecx;  // leaf 0x80000001
    int32_t vendor;
    int32_t vt;
  } cases[] = {
      {"intel with vmx", Vendor(0x16, "Genu", "ineI", "ntel"), 1u << 5, 0, sysinfo::Intel, 1},
      {"intel, vmx off", Vendor(0x16, "Genu", "ineI", "ntel"), 0, 1u << 2, sysinfo::Intel, 0},
      {"amd with svm", Vendor(0x10, "Auth", "enti", "cAMD"), 0, 1u << 2, sysinfo::AMD, 1},
      {"amd, svm off", Vendor(0x10, "Auth", "enti", "cAMD"), 1u << 5, 0, sysinfo::AMD, 0},
      {"half an intel text", Vendor(0x16, "Genu", "ineI", "ntex"), 1u << 5, 0, sysinfo::Other, -1},
      {"intel text, registers swapped", Vendor(0x16, "Genu", "ntel", "ineI"), 1u << 5, 0, sysinfo::Other, -1},
      {"other vendor", Vendor(0x16, "Hygo", "nGen", "uine"), 1u << 5, 1u << 2, sysinfo::Other, -1},
      {"no leaves", Vendor(0, "Genu", "ineI", "ntel"), 1u << 5, 0, sysinfo::Unknown, 1},
  };
  // operator[] adds leaf 1 and leaf 0x80000001 even when max_leaf is 0. The "no leaves" case
  // expects Unknown as the vendor, yet still 1 from bit 5 of leaf 1's ecx.
  for (auto& c : cases) {
    c.cpu.leaves[1].ecx = c.leaf1_ecx;
    c.cpu.leaves[0x80000001u].ecx = c.ext_ecx;
    EXPECT_EQ(sysinfo::DecodeCpuVendor(c.cpu.Source()), c.vendor) << c.name;
    EXPECT_EQ(sysinfo::DecodeCpuVtSupport(c.cpu.Source()), c.vt) << c.name;
  }
}

FakeCpu HyperV() {
  FakeCpu cpu;
  cpu.leaves[1].ecx = 1u << 31;
  cpu.leaves[0x40000000u] = CpuidRegs{0x4000000B, R("Micr"), R("osof"), R("t Hv")};
  cpu.leaves[0x40000001u].eax = R("Hv#1");
  // The cases below show that only bit 0x800 counts here: 0x7FF, with every lower bit set, gives
  // 0.
  cpu.leaves[0x40000003u].ebx = 0x800;
  return cpu;
}

TEST(CpuidDecode, HyperVState) {
  struct Case {
    const char* name;
    void (*change)(FakeCpu&);
    int32_t state;
  } cases[] = {
      {"hyper-v with the feature", [](FakeCpu&) {}, 1},
      {"no hypervisor bit", [](FakeCpu& c) { c.leaves[1].ecx = 0; }, 0},
      {"kvm signature", [](FakeCpu& c) { c.leaves[0x40000000u] = CpuidRegs{0x40000010, R("KVMK"), R("VMKV"), R("M\0\0\0")}; }, 0},
      {"too few hypervisor leaves", [](FakeCpu& c) { c.leaves[0x40000000u].eax = 0x40000004; }, 0},
      {"interface not Hv#1", [](FakeCpu& c) { c.leaves[0x40000001u].eax = R("Hv#0"); }, 0},
      {"feature bit missing", [](FakeCpu& c) { c.leaves[0x40000003u].ebx = 0x7FF; }, 0},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so no change carries into the next case.
    FakeCpu cpu = HyperV();
    c.change(cpu);
    EXPECT_EQ(sysinfo::DecodeHyperVState(cpu.Source()), c.state) << c.name;
  }
}

TEST(CpuidDecode, BrandStopsAtTheFirstZeroAndKeepsBlanks) {
  FakeCpu cpu;
  char text[48] = {};
  const char brand[] = "  Made-up CPU @ 3.00GHz ";
  std::memcpy(text, brand, sizeof brand - 1);
  // The zero-padded 48-byte text is spread in 16-byte slices over leaves 0x80000002 to 0x80000004.
  // The expected brand keeps both its leading and its trailing blanks.
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t regs[4];
    std::memcpy(regs, text + i * 16, 16);
    cpu.leaves[0x80000002u + i] = CpuidRegs{regs[0], regs[1], regs[2], regs[3]};
  }
  EXPECT_EQ(sysinfo::DecodeCpuBrand(cpu.Source()), brand);

  // A brand that fills all 48 bytes has no zero of its own.
  for (uint32_t i = 0; i < 3; ++i) cpu.leaves[0x80000002u + i] = CpuidRegs{R("ABCD"), R("EFGH"), R("IJKL"), R("MNOP")};
  EXPECT_EQ(sysinfo::DecodeCpuBrand(cpu.Source()).size(), 48u);
}

TEST(CpuidDecode, VendorNames) {
  EXPECT_STREQ(sysinfo::CpuVendorName(sysinfo::Qualcomm), "Qualcomm");
  EXPECT_STREQ(sysinfo::CpuVendorName(sysinfo::AMD), "AMD");
  EXPECT_STREQ(sysinfo::CpuVendorName(7), "Unknown");
}

}  // namespace

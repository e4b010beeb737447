// The uninstall entry, the URL protocol and the OEM counter, read back with
// the reg tool as .reg exports and compared with golden files.
#include <gtest/gtest.h>

#include <string>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "support/temp_dir.h"
#include "tool/oem_counter.h"
#include "tool/uninstall_entry.h"

namespace {

using test_support::ReadFile;
using test_support::RunCommand;

// Runs REG_TOOL's export of `key` and returns what it printed. A non-zero exit fails the
// expectation, naming the key, but the captured text is still returned for the comparison.
std::string Export(const std::string& key) {
  std::string out;
  EXPECT_EQ(RunCommand(std::string("'") + REG_TOOL + "' export '" + key + "'", &out), 0) << key;
  return out;
}

std::string Golden(const std::string& name) { return ReadFile(std::string(GOLDEN_DIR) + "/" + name); }

// Ends in a backslash so a product's subkey name can be appended directly.
constexpr char kUninstallKey[] = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

class ShellRegistration : public testing::Test {
 protected:
  // Each test initialises MultiInst with the product name, which the key names "Pelrin" and
  // "Pelrin-ms" below come from.
  void SetUp() override { MultiInst::Instance().Init(u"Pelrin"); }
};

TEST_F(ShellRegistration, OrdinaryEntryAndProtocolAsGolden) {
  tool::RegisterUninstallAndProtocol(u"9.1.0.7", false);
  tool::RegisterUninstallAndProtocol(u"9.1.0.7", false);  // a second call rewrites the same data
  // The export is compared whole with the golden file, so any change to a value, its type or its
  // order shows up here.
  EXPECT_EQ(Export(std::string(kUninstallKey) + "Pelrin"), Golden("uninstall_entry.reg"));
  EXPECT_EQ(Export("HKCR\\Pelrin"), Golden("url_protocol.reg"));
}

TEST_F(ShellRegistration, SecondEntryLeavesTheOrdinaryOneAlone) {
  tool::RegisterUninstallAndProtocol(u"1.0", false);
  // With `true` and an empty version, a separate "Pelrin-ms" entry is written beside the ordinary
  // one.
  tool::RegisterUninstallAndProtocol(u"", true);
  EXPECT_EQ(Export(std::string(kUninstallKey) + "Pelrin-ms"), Golden("uninstall_entry_second.reg"));
  // The ordinary entry's DisplayVersion is still "1.0" after the second call. The default
  // "missing" tells an absent value apart from a changed one.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelrin",
                          u"DisplayVersion", u"missing"),
            u"1.0");
}

// Each case is the process's first: its first Record counts.
class OemCounter : public testing::Test {
 protected:
  void SetUp() override { MultiInst::Instance().Init(u"Pelrin"); }
  // Resetting the singleton lets each test's first Record act as the process's first.
  void TearDown() override { tool::OemCounterRecorder::Instance().ResetForTesting(); }
};

TEST_F(OemCounter, AddsTheSourceBitOncePerProcess) {
  const WString key = MultiInst::Instance().GetKeyPath(0);
  // Bits of other sources, and one beyond the table, stay.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, key, u"OemCounter", 6 | (1ull << 40)));
  tool::OemCounterRecorder::Instance().Record("qiv");
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, key, u"OemCounter", 0), 7 | (1ull << 40));
  // After this reset, neither "ulk" nor "qiv" changes the value from 0, because only the process's
  // first Record writes.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, key, u"OemCounter", 0));
  tool::OemCounterRecorder::Instance().Record("ulk");
  tool::OemCounterRecorder::Instance().Record("qiv");
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, key, u"OemCounter", 99), 0u);
}

TEST_F(OemCounter, UnknownFirstSourceUsesUpTheCall) {
  const WString key = MultiInst::Instance().GetKeyPath(0);
  // Upper-case "QIV" matches no source, yet it takes the one call. The following "qiv" writes
  // nothing, and the read falls back to its default of 99.
  tool::OemCounterRecorder::Instance().Record("QIV");
  tool::OemCounterRecorder::Instance().Record("qiv");
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, key, u"OemCounter", 99), 99u);
}

TEST_F(OemCounter, CleanMachineGetsOne) {
  // With no value stored, the count starts from 0, and the "qiv" bit gives 1.
  tool::OemCounterRecorder::Instance().Record("qiv");
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetKeyPath(0), u"OemCounter", 0), 1u);
}

}  // namespace

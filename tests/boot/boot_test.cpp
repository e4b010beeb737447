/*
 * Checks the boot-stage helpers. It covers the text built from a JSON list of failed machine
 * checks, the disk class chosen from solid-state drives and their free space, the
 * environment-status event parameters, and the removal of a leftover install-resources folder.
 * Facts() supplies the fixed machine description that every formatting case is compared against.
 * Tests that set environment variables, create named mutexes or touch the per-process temp folder
 * run in a forked child. The child returns a distinct nonzero code for the first check that fails,
 * so the parent only asserts that the code is 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/kernel_object_names.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "boot/env_status.h"
#include "boot/install_resources.h"
#include "boot/unmet_requirements.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Fixed machine facts: the part after each row's colour tag quotes one of these fields, and the
// system row joins system and architecture with a space.
boot::MachineFacts Facts() {
  boot::MachineFacts facts;
  facts.system = u"Windows 10";
  facts.architecture = u"ARM64";
  facts.cores = u"4核";
  facts.memory = u"8GB";
  facts.disk = u"非固态硬盘";
  return facts;
}

// One formatting case: a label printed when it fails, the JSON detail text, and the exact expected
// output.
struct TextCase {
  const char* name;
  const char* detail;
  const char* text;  // UTF-8
};

// A row is made only for an element that is an object with passed exactly false and a known
// dimension. A number or boolean required value prints as its JSON text, while an array or object
// skips the element. Rows are joined by "<n>" with nothing trailing. The system row, built from
// system_version and architecture, comes first and the others keep input order. Text that is not a
// JSON array gives the fixed failure message instead of rows.
TEST(UnmetRequirements, RowsForTheFailedChecks) {
  const TextCase cases[] = {
      {"the example", R"([{"dimension":"memory","passed":false,"required_val":"16GB"}])",
       "内存：≥16GB  <c #95614E>本机 8GB</c>"},
      {"a number or a boolean shows as its JSON text",
       R"([{"dimension":"memory","passed":false,"required_val":16},)"
       R"({"dimension":"cpu_core","passed":false,"required_val":2.5},)"
       R"({"dimension":"disk_type","passed":false,"required_val":true}])",
       "内存：≥16  <c #95614E>本机 8GB</c><n>处理器：≥2.5 CPU  <c #95614E>本机 4核</c><n>"
       "硬盘：true  <c #95614E>本机 非固态硬盘</c>"},
      {"passed and unknown checks add nothing",
       R"([{"dimension":"memory","passed":true,"required_val":"16GB"},{"dimension":"gpu","passed":false},)"
       R"({"dimension":"cpu_core","required_val":"8"}])",
       ""},
      {"only the architecture: no leading blank",
       R"([{"dimension":"architecture","passed":false,"required_val":"x64"}])",
       "系统：x64架构  <c #95614E>本机 ARM64</c>"},
      {"the system row comes first, the others in order",
       R"([{"dimension":"memory","passed":false,"required_val":"16GB"},)"
       R"({"dimension":"architecture","passed":false,"required_val":"x64"},)"
       R"({"dimension":"cpu_core","passed":false,"required_val":"8"},)"
       R"({"dimension":"system_version","passed":false,"required_val":"Windows 10 1809"},)"
       R"({"dimension":"disk_type","passed":false,"required_val":"固态硬盘"}])",
       "系统：Windows 10 1809 x64架构  <c #95614E>本机 Windows 10 ARM64</c><n>"
       "内存：≥16GB  <c #95614E>本机 8GB</c><n>"
       "处理器：≥8 CPU  <c #95614E>本机 4核</c><n>"
       "硬盘：固态硬盘  <c #95614E>本机 非固态硬盘</c>"},
      {"a missing required value is empty", R"([{"dimension":"memory","passed":false}])",
       "内存：≥  <c #95614E>本机 8GB</c>"},
      {"elements of other types are skipped",
       R"([3,"memory",{"dimension":"memory","passed":"no","required_val":"16GB"},)"
       R"({"dimension":"memory","passed":false,"required_val":[16]},)"
       R"({"dimension":"memory","passed":false,"required_val":{"gb":16}},)"
       R"({"dimension":"cpu_core","passed":false,"required_val":"8"}])",
       "处理器：≥8 CPU  <c #95614E>本机 4核</c>"},
      {"empty array", "[]", ""},
      {"not JSON", "satisfied", "环境检测未通过"},
      {"not an array", R"({"dimension":"memory"})", "环境检测未通过"},
  };
  // The formatter returns wide text, so it is converted to UTF-8 before being compared with the
  // literal.
  for (const TextCase& c : cases) {
    EXPECT_EQ(WideToUtf8(boot::FormatUnmetRequirements(c.detail, Facts())), c.text) << c.name;
  }
}

// The expected classes are 0 with no solid-state drive, 2 once some solid-state drive has at least
// 20480 MiB free (20479 gives 1), and otherwise 1. Free space on a drive that is not solid-state
// never raises the class.
TEST(UnmetRequirements, DiskClassByFreeSpaceOfASolidStateDrive) {
  using sysinfo::DriveSpace;
  struct Case {
    const char* name;
    // Drive letters that are solid-state.
    std::vector<WChar> ssd;
    // Each drive letter with its free space in MiB.
    std::vector<DriveSpace> spaces;
    int expected;
  };
  const Case cases[] = {
      {"no solid-state drive", {}, {{u'C', 900000}}, 0},
      {"exactly 20480 MiB free", {u'C'}, {{u'C', 20480}}, 2},
      {"one MiB short", {u'C'}, {{u'C', 20479}}, 1},
      {"the space is on another drive", {u'C'}, {{u'C', 100}, {u'D', 900000}}, 1},
      {"the second drive has it", {u'C', u'D'}, {{u'C', 100}, {u'D', 900000}}, 2},
  };
  for (const Case& c : cases) {
    // Traced: with ssd {C} and spaces {C:100, D:900000}, only C is paired, so 100 MiB is below the
    // threshold and the class is 1.
    EXPECT_EQ(boot::SsdClassOf(sysinfo::SsdDrivesOf(c.ssd, c.spaces)), c.expected) << c.name;
  }
}

TEST(EnvStatus, SixKeysFromTheMachine) {
  // The host root points at this folder, so the fake cpuinfo below stands in for the machine's;
  // its flags list vmx and ept.
  test_support::TempDir host("host");
  fs::create_directories(host.path() / "proc");
  test_support::WriteFile(host.path() / "proc/cpuinfo",
                          "processor\t: 0\nvendor_id\t: GenuineIntel\nflags\t\t: fpu vmx ept\n");
  // Forked so that setenv and any state set while building the parameters stay out of other tests.
  auto child = test_support::ChildProcess::Fork([&] {
    setenv("PELRIN_HOST_ROOT", host.path().c_str(), 1);
    const base::EventParams params = boot::EnvStatusParams("PelrinInstaller.exe");
    std::vector<std::string> keys;
    for (const auto& [key, value] : params) keys.push_back(key);
    // The expected keys are in alphabetical order, so this also checks the order in which the
    // parameters iterate.
    if (keys != std::vector<std::string>{"base_board_vendor", "ept_state", "hyperv_state", "source", "vt_state",
                                         "vt_support"}) {
      return 10;
    }
    if (params.at("source") != "PelrinInstaller.exe") return 11;
    // Both follow from the vmx and ept flags in the fake cpuinfo.
    if (params.at("vt_state") != "1" || params.at("ept_state") != "1") return 12;
    // From the processor itself (CPUID), whatever the host root says.
    const std::string vt_support = params.at("vt_support");
    // All three values are accepted because the result depends on the real processor running the
    // test.
    if (vt_support != "1" && vt_support != "0" && vt_support != "-1") return 13;
    if (params.at("hyperv_state") != "0" && params.at("hyperv_state") != "1") return 14;
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
}

// The install-resources folder of this process's environment, made and
// filled.
fs::path FillInstallResources() {
  // Init must run before GetTempDir, which names the folder for this process's instance.
  MultiInst::Instance().Init(u"Pelrin");
  const auto folder = platform::ToHostPath(MultiInst::Instance().GetTempDir(TempFolder::kInstallResources));
  // A path that cannot be mapped to the host gives an empty path, which callers read as failure
  // code 10.
  if (!folder) return {};
  fs::create_directories(*folder / "app");
  test_support::WriteFile(*folder / "app" / "logo.png", "logo");
  test_support::WriteFile(*folder / "7z.dll", "tool");
  return *folder;
}

class InstallResources : public testing::Test {
 protected:
  // Each test gets a fresh root under its own temp dir, so the resources folder never touches a
  // real one.
  void SetUp() override { setenv("PELRIN_WINROOT", (dir_.path() / "root").c_str(), 1); }
  test_support::TempDir dir_{"boot"};
};

TEST_F(InstallResources, LeftoverFolderIsRemoved) {
  auto child = test_support::ChildProcess::Fork([] {
    const fs::path folder = FillInstallResources();
    if (folder.empty()) return 10;
    // Nothing holds the in-use mark here, so the whole folder must go; exit code 11 means it
    // survived.
    boot::RemoveStaleInstallResources();
    return fs::exists(folder) ? 11 : 0;
  });
  EXPECT_EQ(child.Wait(), 0);
  // A missing folder is no error.
  auto again = test_support::ChildProcess::Fork([] {
    boot::RemoveStaleInstallResources();
    return 0;
  });
  EXPECT_EQ(again.Wait(), 0);
}

TEST_F(InstallResources, FolderOfARunningInstallerIsKept) {
  const fs::path go = dir_.path() / "go";
  const fs::path held = dir_.path() / "held";
  // The running installer: it marks the folder as its own, as start-up does.
  auto running = test_support::ChildProcess::Fork([&] {
    bool existed = false;
    platform::WinError error = 0;
    // Created before the parent starts the second child, so the mark is in force while removal
    // runs.
    platform::NamedMutexHandle mark =
        platform::CreateNamedMutex(base::object_names::kInstallResourcesInUseMutex, &existed, &error);
    // existed would mean some other holder already owns the name, and then this child's mark would
    // prove nothing.
    if (!mark || existed) return 10;
    // The held file tells the parent that the mutex exists. The child then waits for go before
    // returning, which ends its hold.
    test_support::WriteFile(held, "");
    return test_support::WaitFor([&] { return fs::exists(go); }) ? 0 : 11;
  });
  // The starting child is forked only after the mark exists; otherwise removal could run first and
  // delete the folder.
  ASSERT_TRUE(test_support::WaitFor([&] { return fs::exists(held); }));
  auto starting = test_support::ChildProcess::Fork([] {
    const fs::path folder = FillInstallResources();
    boot::RemoveStaleInstallResources();
    // Both the nested file and the top-level file must be intact with their contents.
    return test_support::ReadFile(folder / "app" / "logo.png") == "logo" && fs::exists(folder / "7z.dll") ? 0 : 12;
  });
  EXPECT_EQ(starting.Wait(), 0);
  // Lets the holder return; its exit releases the mark.
  test_support::WriteFile(go, "");
  EXPECT_EQ(running.Wait(), 0);
  // Once it is gone, the next start removes the leftovers.
  auto next = test_support::ChildProcess::Fork([] {
    const fs::path folder = FillInstallResources();
    // The folder need not look complete: with one subfolder gone and an extra file added, removal
    // still takes all of it.
    fs::remove_all(folder / "app");
    test_support::WriteFile(folder / "left.txt", "x");
    boot::RemoveStaleInstallResources();
    return fs::exists(folder) ? 13 : 0;
  });
  EXPECT_EQ(next.Wait(), 0);
}

}  // namespace

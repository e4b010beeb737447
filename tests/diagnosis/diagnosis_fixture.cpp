/*
 * Builds a made-up host tree and helper processes for the diagnosis tests. PciHost points
 * PELRIN_HOST_ROOT at its own temporary folder for as long as it lives, and AddDevice lays out
 * files shaped like the PCI part of sysfs under that folder. StartNamedSleeper copies /bin/sleep
 * under a chosen name and starts it. It returns only after /proc shows that copy as the running
 * program and the process is asleep. WriteText and ReadText are the plain file helpers the other
 * helpers and the tests use.
 */
#include "diagnosis/diagnosis_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace diagnosis_test {

namespace fs = std::filesystem;

// root_ is built before this body runs, so the variable names a folder that already exists.
PciHost::PciHost() { setenv("PELRIN_HOST_ROOT", root_.path().c_str(), 1); }
PciHost::~PciHost() { unsetenv("PELRIN_HOST_ROOT"); }

void PciHost::WriteFile(const std::string& relative, const std::string& content) {
  WriteText(root_.path() / relative, content);
}

void PciHost::AddDevice(const std::string& address, const std::string& device_class, const std::string& vendor,
                        const std::string& device, const std::string& driver, const std::string& driver_version) {
  // The path is relative to the root and ends in a slash, so each later concatenation names a file
  // inside the device's folder.
  const std::string dir = "sys/bus/pci/devices/" + address + "/";
  WriteFile(dir + "class", device_class + "\n");
  // Callers pass bare hex: "1af4" is written as "0x1af4\n".
  WriteFile(dir + "vendor", "0x" + vendor + "\n");
  WriteFile(dir + "device", "0x" + device + "\n");
  WriteFile(dir + "subsystem_vendor", "0x" + vendor + "\n");
  WriteFile(dir + "subsystem_device", "0x1234\n");
  WriteFile(dir + "revision", "0xa1\n");
  if (!driver.empty()) {
    // Nothing is created at the link's target, so the link dangles; its last component carries the
    // driver's name.
    fs::create_symlink("../../../bus/pci/drivers/" + driver, root_.path() / dir / "driver");
    if (!driver_version.empty()) WriteFile("sys/module/" + driver + "/version", driver_version + "\n");
  }
}

test_support::ChildProcess StartNamedSleeper(const fs::path& dir, const std::string& exe_name,
                                             const std::string& seconds) {
  fs::create_directories(dir);
  const fs::path program = dir / exe_name;
  // A copy left by an earlier call under the same name is reused.
  if (!fs::exists(program)) test_support::CopyProgram("/bin/sleep", program);
  test_support::ChildProcess child(program.string(), {seconds});
  EXPECT_TRUE(child.started());
  platform::ProcessHandle handle = platform::OpenProcess(static_cast<platform::ProcessId>(child.pid()));
  EXPECT_TRUE(test_support::WaitUntilStarted(handle));
  // The program is ours once /proc shows its own file, not the forking test.
  EXPECT_TRUE(test_support::WaitFor([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec).filename() == exe_name;
  }));
  // Its memory settles only once the loader is done and it sleeps: tests
  // compare its figures taken at different moments.
  EXPECT_TRUE(test_support::WaitFor([&] {
    const std::string stat = ReadText("/proc/" + std::to_string(child.pid()) + "/stat");
    // rfind skips any ") " inside the program's own name. In "123 (my prog) S 1 …", the character
    // two past the last ") " is the state, 'S'.
    const size_t comm_end = stat.rfind(") ");
    return comm_end != std::string::npos && comm_end + 2 < stat.size() && stat[comm_end + 2] == 'S';
  }));
  return child;
}

void WriteText(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  // Missing parent folders are made first, and any earlier content is replaced.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  // A missing file leaves the stream unopened, so the result is an empty string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace diagnosis_test

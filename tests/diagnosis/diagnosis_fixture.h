#pragma once
// Helpers of the diagnosis tests: a made-up host tree for the display
// adapters, copies of a harmless program under chosen names, and files.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace diagnosis_test {

// A host root (PELRIN_HOST_ROOT) holding PCI devices; restored at the end.
class PciHost {
 public:
  PciHost();
  ~PciHost();
  // A PCI device at `address` ("0000:01:00.0") of class `device_class`
  // ("0x030000"), vendor and device ("10de", "2684"), bound to `driver`
  // (none when empty) of version `driver_version`.
  void AddDevice(const std::string& address, const std::string& device_class, const std::string& vendor,
                 const std::string& device, const std::string& driver = "", const std::string& driver_version = "");
  void WriteFile(const std::string& relative, const std::string& content);
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  test_support::TempDir root_{"pelrin-pci-host"};
};

// Starts a copy of /bin/sleep named `exe_name` in `dir`, sleeping `seconds`.
test_support::ChildProcess StartNamedSleeper(const std::filesystem::path& dir, const std::string& exe_name,
                                             const std::string& seconds = "60");

void WriteText(const std::filesystem::path& file, const std::string& content);
std::string ReadText(const std::filesystem::path& file);

}  // namespace diagnosis_test

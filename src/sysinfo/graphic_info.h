#pragma once
// The machine's graphics as the product describes it: the OpenGL vendor,
// renderer and version texts and the driver facts that the product stores in
// the registry below its environment key ("Env\GraphicInfo\PelrinAssistant.exe"
// and "Env\GraphicInfo\dxdiag.exe"), and the coarse vendor class derived
// from them. The installer only reads those values; it never measures.
//
// GraphicInfoDetector is one process-wide instance, built on first use by
// GetInstance (concurrent first callers wait for the one construction), which
// loads every value once; it lives until exit. Afterwards the values never change, so any thread
// may read them without a lock. MultiInst must be initialised before the
// first GetInstance, or the key paths are empty and every value is its
// default.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wide.h"

namespace sysinfo {

class GraphicInfoDetector {
 public:
  static GraphicInfoDetector& GetInstance();
  // Tests only: the next GetInstance builds the instance afresh from the
  // registry then in force; references handed out before go stale. Only
  // while no other thread uses the instance.
  static void ForgetForTesting();

  // Both leave the loaded values as they are: the installer never refreshes
  // what the product stored. DetectAndWait returns at once.
  void Detect();
  void DetectAndWait();

  const std::string& vendor() const { return vendor_; }
  const std::string& renderer() const { return renderer_; }
  const std::string& version() const { return version_; }
  int32_t major_version() const { return major_version_; }
  int32_t minor_version() const { return minor_version_; }
  // "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN".
  const std::string& vendor_class() const { return vendor_class_; }
  const std::string& driver_version() const { return driver_version_; }
  const std::string& driver_publish_date() const { return driver_publish_date_; }
  const std::string& second_vendor() const { return second_vendor_; }
  const std::string& second_renderer() const { return second_renderer_; }
  const std::string& second_driver_version() const { return second_driver_version_; }
  const std::string& second_driver_publish_date() const { return second_driver_publish_date_; }
  // At least 1.
  int32_t card_count() const { return card_count_; }
  // Vendor, renderer and version known, both version numbers non-zero.
  bool valid() const { return valid_; }

  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

 private:
  GraphicInfoDetector();
  bool LoadOpenglValues();
  void LoadDxdiagValues();

  std::mutex values_mutex_;  // held by the loaders
  std::string vendor_;
  std::string renderer_;
  std::string version_;
  int32_t major_version_ = 0;
  int32_t minor_version_ = 0;
  std::string vendor_class_ = "UNKNOWN";
  std::string driver_version_;
  std::string driver_publish_date_;
  std::string second_vendor_;
  std::string second_renderer_;
  std::string second_driver_version_;
  std::string second_driver_publish_date_;
  int32_t card_count_ = 1;
  bool valid_ = false;
};

// The vendor class of a vendor and renderer text (see the rule table in the
// .cpp).
std::string GetGpuVendorClass(std::string_view vendor, std::string_view renderer);

// Whether `part` occurs in `text` when only the ASCII letters A-Z are taken
// without regard to case. An empty part is always found.
bool ContainsIgnoreCase(std::string_view text, std::string_view part);
bool ContainsIgnoreCase(WStringView text, WStringView part);

}  // namespace sysinfo

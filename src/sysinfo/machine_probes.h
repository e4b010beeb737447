#pragma once
// Single questions about the machine: processor, Hyper-V, operating-system
// version, architecture, memory, cores, main board, and whether a drive sits
// on USB or can be written. Each returns a plain value and reports no error;
// a failed query gives the value documented for failure.
//
// Any thread may call any of them. GetCpuVtSupport, GetHyperVState and the
// manufacturer part of GetBaseboardId are computed once per process and kept;
// the others ask the system on every call.
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/wide.h"
#include "platform/wmi.h"
#include "sysinfo/cpuid_decode.h"

namespace sysinfo {

// The 48-byte CPUID brand string up to its first zero byte; blanks stay.
std::string GetCpuBrand();
// `vendor` gets a CpuVendor code (0 to 3), `brand` GetCpuBrand.
void GetCpuVendorAndBrand(int32_t& vendor, std::string& brand);

// "major.minor.build" of the Windows release (build's low 16 bits); empty
// when the release cannot be read.
std::string GetOsVersionText();

// Processor-architecture code of the native system (SYSTEM_INFO numbering:
// 0 x86, 5 ARM, 6 IA64, 9 x64, 12 ARM64). With `ask_emulation` an ARM64
// machine that emulates this program answers 12.
uint16_t GetNativeProcessorArchitecture(bool ask_emulation);
// "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetArchitectureName(bool ask_emulation);

// Installed memory in whole GiB: installed KiB >> 20 when the installed
// amount is known, else the total physical memory rounded up to whole GiB.
uint64_t GetPhysicalMemoryGB();

// Physical cores (hyper-threads of a core count once); 0 on failure.
uint32_t GetPhysicalCoreCount();

// 1 when the processor offers VMX (Intel) or SVM (AMD), 0 when it does not,
// -1 for other vendors. Computed once per process.
int32_t GetCpuVtSupport();
// 1 when Hyper-V runs with the features the product needs, else 0.
// Computed once per process.
int32_t GetHyperVState();
// 1 when the machine is a Hyper-V guest on a release newer than Windows 10
// build 17763 (one of Hyper-V's host drivers is missing), else 0.
int32_t IsHyperVGuest();

// One property of the first object a WQL query on ROOT\CIMV2 returns;
// false when the query or the property fails.
bool QueryWmiValue(WStringView wql, WStringView property, platform::Variant& value);

// The main board: its manufacturer (blanks, line ends and the word
// "Manufacturer" removed; read once per process), "-" and its product.
std::string GetBaseboardId();

// Tests only: forgets the facts kept for the process (the Hyper-V state and
// the board's manufacturer), so the next calls compute them in the test's
// environment.
void ForgetMachineFactsForTesting();

// True when the drive's volume lies on a USB disk.
bool IsUsbDrive(WChar letter);

// Writes a 100-byte probe file "kivoral_temp.txt" in the drive's root and
// deletes it again; true when the write succeeded. A root that does not
// exist or is read-only is not writable, and nothing is created there.
bool IsDriveWritable(WChar letter);

// printf-style formatting of a wide path into a MAX_PATH buffer: %c, %d,
// %u, %s / %ls and %%. Returns the characters written (terminating zero not
// counted), -1 when the format and arguments do not match or the text does
// not fit with its terminating zero.
constexpr size_t kMaxPath = 260;
using FormatArg = std::variant<int64_t, uint64_t, WString>;
int FormatPathBufferArgs(WChar (&buffer)[kMaxPath], WStringView format, const std::vector<FormatArg>& args);

template <typename T>
FormatArg ToFormatArg(const T& v) {
  if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(v);
  } else {
    return WString(WStringView(v));
  }
}

template <typename... Args>
int FormatPathBuffer(WChar (&buffer)[kMaxPath], WStringView format, const Args&... args) {
  return FormatPathBufferArgs(buffer, format, std::vector<FormatArg>{ToFormatArg(args)...});
}

// The answers that never change while the process runs, gathered once by
// the constructor (hardware threads, memory, cores, both architecture names,
// vendor and brand, OS version, in that order). Plain value; the holder
// decides its lifetime.
struct SystemInfo {
  SystemInfo();

  int32_t hardware_threads = 0;
  int32_t physical_cores = 0;
  int32_t memory_gb = 0;
  std::string architecture;          // GetArchitectureName(false)
  std::string architecture_machine;  // GetArchitectureName(true)
  std::string cpu_vendor;            // display name
  std::string cpu_brand;
  std::string os_version;
};

}  // namespace sysinfo

/*
 * Answers single machine questions by combining CPUID decoding, NT version numbers, WMI queries,
 * platform storage and memory calls, and file checks on host paths. Facts that never change are
 * kept: GetCpuVtSupport in a function-local static, and the Hyper-V state and board manufacturer
 * in KeptValue slots inside one KeptFacts that is never freed. IsHyperVGuest builds on
 * GetHyperVState, IsUsbDrive on FormatPathBuffer, and the SystemInfo constructor gathers the
 * unchanging answers in one pass. Windows paths are converted to host paths before the file system
 * is touched.
 */
#include "sysinfo/machine_probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/kept_value.h"
#include "platform/host_facts.h"
#include "platform/no_follow_file.h"
#include "platform/nt_version.h"
#include "platform/paths.h"
#include "platform/storage.h"
#include "platform/volumes.h"
#include "sysinfo/windows_facts.h"

namespace sysinfo {
namespace fs = std::filesystem;
namespace {

// Windows 10 build 17763 is the last release on which Hyper-V guests are not
// told apart.
constexpr uint32_t kLastReleaseWithoutGuestTest = 17763;

// The paths are relative to the system root. IsHyperVGuest reports a guest as soon as any one of
// these files is absent.
constexpr const char16_t* kHyperVHostDrivers[] = {
    u"System32\\drivers\\storvsp.sys",  u"System32\\drivers\\vdrvroot.sys", u"System32\\drivers\\vhdparser.sys",
    u"System32\\drivers\\vhdmp.sys",    u"System32\\drivers\\VmsProxy.sys", u"System32\\drivers\\vmswitch.sys",
    u"System32\\drivers\\vpcivsp.sys",  u"System32\\drivers\\Vid.sys",      u"System32\\drivers\\vmbusr.sys",
};

// The probe file's content: this text in UTF-16LE and one zero character,
// 100 bytes, no byte-order mark.
constexpr char16_t kWriteProbeText[] = u"Kivoral移动应用引擎｜Powered by Orvane Bridge Technology";
constexpr size_t kWriteProbeBytes = 100;
// The size includes the terminating zero. Fifty UTF-16 units at two bytes each make exactly the
// 100 bytes the write loop fills.
static_assert(sizeof(kWriteProbeText) == kWriteProbeBytes);

bool FileExists(WStringView windows_path) {
  auto host = platform::ToHostPath(windows_path);
  std::error_code ec;
  // A path that cannot be converted, or any file-system error, counts as absent. The error_code
  // overload keeps exists from throwing.
  return host && fs::exists(*host, ec);
}

std::string ReplaceAllIn(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again. With an empty `to`, "A B C" minus " " becomes "ABC".
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

std::string GetCpuBrand() { return DecodeCpuBrand(HostCpuid()); }

void GetCpuVendorAndBrand(int32_t& vendor, std::string& brand) {
  brand = GetCpuBrand();
  vendor = DecodeCpuVendor(HostCpuid());
}

std::string GetOsVersionText() {
  uint32_t major = 0, minor = 0, build = 0;
  platform::RtlGetNtVersionNumbers(&major, &minor, &build);
  if (major == 0) return std::string();  // the release could not be read
  // Only the build's low 16 bits are kept, so any flag bits above them are dropped.
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build & 0xFFFFu);
}

uint16_t GetNativeProcessorArchitecture(bool ask_emulation) {
  // This program runs natively on the host, so the emulation question has
  // the same answer as the native system information.
  (void)ask_emulation;
  return platform::GetNativeProcessorArchitectureCode();
}

std::string GetArchitectureName(bool ask_emulation) {
  switch (GetNativeProcessorArchitecture(ask_emulation)) {
    case platform::kProcessorArchitectureIntel:
      return "x86";
    case platform::kProcessorArchitectureArm:
      return "ARM";
    case platform::kProcessorArchitectureIa64:
      return "IA64";
    case platform::kProcessorArchitectureAmd64:
      return "x64";
    case platform::kProcessorArchitectureArm64:
      return "ARM64";
    default:
      return "Unknown";
  }
}

uint64_t GetPhysicalMemoryGB() {
  // Shifting KiB right by 20 gives whole GiB, rounded down: 16777216 KiB gives 16, and 16777215
  // KiB gives 15. The fallback rounds up instead, so 8 GiB less 200 MiB gives 8, and a failed
  // query gives 0.
  if (auto kib = platform::GetPhysicallyInstalledMemoryKiB(); kib && *kib != 0) return *kib >> 20;
  constexpr uint64_t kBytesPerGiB = 1ull << 30;
  const uint64_t bytes = platform::GetTotalPhysicalMemoryBytes().value_or(0);
  return (bytes + kBytesPerGiB - 1) / kBytesPerGiB;
}

uint32_t GetPhysicalCoreCount() { return platform::GetProcessorCoreCount().value_or(0); }

int32_t GetCpuVtSupport() {
  // A function-local static is initialised once, even with concurrent first callers, so CPUID is
  // decoded only once.
  static const int32_t support = DecodeCpuVtSupport(HostCpuid());
  return support;
}

namespace {

// The facts kept for the process; forgotten only by
// ForgetMachineFactsForTesting.
struct KeptFacts {
  base::KeptValue<int32_t> hyperv_state;
  base::KeptValue<std::string> manufacturer;
};
KeptFacts& Kept() {
  static auto* const kept = new KeptFacts();  // late threads may still ask
  return *kept;
}

}  // namespace

int32_t GetHyperVState() {
  return Kept().hyperv_state.Get([] {
    const auto from_profile = GetProfileHyperVState();
    // An answer from the profile overrides what CPUID reports.
    return from_profile ? *from_profile : DecodeHyperVState(HostCpuid());
  });
}

int32_t IsHyperVGuest() {
  if (GetHyperVState() != 1) return 0;
  if (auto from_profile = GetProfileHyperVGuest()) return *from_profile;
  uint32_t major = 0, minor = 0, build = 0;
  platform::RtlGetNtVersionNumbers(&major, &minor, &build);
  build &= 0xFFFFu;
  // Windows 10.0 build 17763 is not newer and gives 0. Build 19041 is newer, and any major version
  // above 10 is newer whatever its build.
  const bool newer = major > 10 || (major == 10 && (minor > 0 || build > kLastReleaseWithoutGuestTest));
  if (!newer) return 0;
  WString root = u"C:\\Windows";
  // The process environment is the Windows environment's; a value that does
  // not fit a MAX_PATH buffer with its zero counts as missing.
  if (const char* env = std::getenv("SystemRoot"); env != nullptr && *env != '\0') {
    const WString value = platform::FromUtf8(env);
    // A 259-character value is accepted. A value of 260 characters or more leaves the default root
    // in place.
    if (value.size() < kMaxPath) root = value;
  }
  for (const char16_t* driver : kHyperVHostDrivers) {
    if (!FileExists(root + u"\\" + driver)) return 1;
  }
  return 0;
}

bool QueryWmiValue(WStringView wql, WStringView property, platform::Variant& value) {
  auto objects = platform::WmiExecQuery(u"ROOT\\CIMV2", wql);
  // An empty result set is treated like a failed query. Only the first object's property is read.
  if (!objects || objects->empty()) return false;
  auto v = platform::WmiGet(objects->front(), property);
  if (!v) return false;
  value = std::move(*v);
  return true;
}

std::string GetBaseboardId() {
  const std::string manufacturer = Kept().manufacturer.Get([] {
    platform::Variant v;
    std::string text;
    if (QueryWmiValue(u"SELECT Manufacturer FROM Win32_BaseBoard", u"Manufacturer", v) &&
        v.vt == platform::VT_BSTR) {
      text = platform::ToUtf8(v.bstr);
    }
    text = ReplaceAllIn(text, "\n", "");
    text = ReplaceAllIn(text, " ", "");
    // For example, "ASUSTeK COMPUTER INC." becomes "ASUSTeKCOMPUTERINC.". The cleaned text is kept
    // for the process, even when it is empty.
    return ReplaceAllIn(text, "Manufacturer", "");
  });
  auto rows = platform::WmiExecQuery(u"ROOT\\CIMV2", u"SELECT * FROM Win32_BaseBoard");
  // When the board query fails, the manufacturer is returned alone, without the "-".
  if (!rows) return manufacturer;
  std::string product;
  // Each row overwrites the product, so the last row with a text Product wins. With no such row
  // the result ends in "-".
  for (const auto& row : *rows) {
    auto v = platform::WmiGet(row, u"Product");
    if (v && v->vt == platform::VT_BSTR) product = platform::ToUtf8(v->bstr);
  }
  return manufacturer + "-" + product;
}

void ForgetMachineFactsForTesting() {
  KeptFacts& kept = Kept();
  kept.hyperv_state.ForgetForTesting();
  kept.manufacturer.ForgetForTesting();
}

bool IsUsbDrive(WChar letter) {
  WChar device[kMaxPath];
  // The format yields the "\\?\X:" volume path the storage device opens. A formatting failure
  // answers false.
  if (FormatPathBuffer(device, u"\\\\?\\%c:", letter) < 0) return false;
  auto dev = platform::StorageDevice::Open(device);
  if (!dev) return false;
  auto descriptor = dev->QueryDeviceDescriptor();
  return descriptor && descriptor->bus_type == platform::BusTypeUsb;
}

bool IsDriveWritable(WChar letter) {
  WString root;
  root.push_back(letter);
  root += u":\\";
  // A missing or read-only root is refused before any file is created.
  if (!FileExists(root) || platform::IsDriveRootReadOnly(letter)) return false;
  auto host = platform::ToHostPath(root + u"\\kivoral_temp.txt");
  if (!host) return false;
  // A link planted under the probe's name must not redirect the write (the
  // program may run elevated on a drive that a user can write to).
  const int fd = platform::OpenRegularNoFollow(*host, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  unsigned char bytes[kWriteProbeBytes];
  // Each UTF-16 unit is split low byte first (little-endian), so the 50 units, including the
  // terminating zero, fill all 100 bytes.
  for (size_t i = 0; i < kWriteProbeBytes / 2; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(kWriteProbeText[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(kWriteProbeText[i] >> 8);
  }
  // A short write counts as failure. The file is closed and unlinked whatever the write returned.
  const bool written = ::write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  ::close(fd);
  ::unlink(host->c_str());
  return written;
}

int FormatPathBufferArgs(WChar (&buffer)[kMaxPath], WStringView format, const std::vector<FormatArg>& args) {
  WString out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') {
      out.push_back(format[i]);
      continue;
    }
    // A lone '%' at the end of the format gives -1.
    if (++i >= format.size()) return -1;
    if (format[i] == u'%') {
      out.push_back(u'%');
      continue;
    }
    // "%ls" is handled like "%s" by stepping over the 'l'. An 'l' followed by anything else
    // reaches the default case and gives -1.
    if (format[i] == u'l' && i + 1 < format.size() && format[i + 1] == u's') ++i;
    // More specifiers than arguments gives -1. Arguments left over after the format ends are
    // ignored.
    if (next >= args.size()) return -1;
    const FormatArg& a = args[next++];
    switch (format[i]) {
      case u'c':
        if (auto* u = std::get_if<uint64_t>(&a)) {
          // %c keeps only the low 16 bits of the number as one character.
          out.push_back(static_cast<WChar>(*u));
        } else if (auto* s = std::get_if<int64_t>(&a)) {
          out.push_back(static_cast<WChar>(*s));
        } else {
          return -1;
        }
        break;
      case u'd':
      case u'u': {
        std::string digits;
        if (auto* u = std::get_if<uint64_t>(&a)) {
          digits = std::to_string(*u);
        } else if (auto* s = std::get_if<int64_t>(&a)) {
          // %u reads a signed argument as 32 bits, so -1 prints as "4294967295". %d prints it
          // signed.
          digits = format[i] == u'u' ? std::to_string(static_cast<uint32_t>(*s)) : std::to_string(*s);
        } else {
          return -1;
        }
        out += platform::FromUtf8(digits);
        break;
      }
      case u's':
        if (auto* w = std::get_if<WString>(&a)) {
          out += *w;
        } else {
          return -1;
        }
        break;
      default:
        return -1;
    }
  }
  // 259 characters plus the zero fit; 260 characters give -1. The buffer is written only after
  // this check, so it is left untouched on failure.
  if (out.size() >= kMaxPath) return -1;
  std::copy(out.begin(), out.end(), buffer);
  buffer[out.size()] = 0;
  return static_cast<int>(out.size());
}

SystemInfo::SystemInfo() {
  // hardware_concurrency returns 0 when the count cannot be determined, and that 0 is stored as it
  // is.
  hardware_threads = static_cast<int32_t>(std::thread::hardware_concurrency());
  memory_gb = static_cast<int32_t>(GetPhysicalMemoryGB());
  physical_cores = static_cast<int32_t>(GetPhysicalCoreCount());
  architecture = GetArchitectureName(false);
  architecture_machine = GetArchitectureName(true);
  int32_t vendor = Unknown;
  // The brand goes straight into cpu_brand. The vendor code is then turned into its display name.
  GetCpuVendorAndBrand(vendor, cpu_brand);
  cpu_vendor = CpuVendorName(vendor);
  os_version = GetOsVersionText();
}

}  // namespace sysinfo

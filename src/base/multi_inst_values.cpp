// The product's registry values and flags, members of MultiInst.
#include <chrono>
#include <thread>

#include "base/install_paths.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/retry.h"
#include "base/text_convert.h"
#include "platform/registry.h"

namespace {

using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

constexpr char16_t kNoVersion[] = u"1.0.0.0";
constexpr char16_t kDefaultBoxVersion[] = u"5.10.1399.1196";
constexpr char16_t kUnsetEnvValue[] = u"DEFAULT_VALUE";
constexpr char16_t kBoxVersionFile[] = u"VERSION";
constexpr char16_t kSystemImage[] = u"system.vhd";
constexpr std::uint64_t kDefaultChannelId = 719;
// All bits set; Low32 turns it into -1, which GetClientType treats as unset.
constexpr std::uint64_t kUnsetClientType = ~std::uint64_t{0};
// SetMainVersion passes these two values to RetryWithDelay, and it waits kVersionSettleTime
// between the machine and per-user writes of each try.
constexpr std::int32_t kVersionWriteAttempts = 3;
constexpr std::int32_t kVersionWriteRetryDelayMs = 500;
constexpr auto kVersionSettleTime = std::chrono::milliseconds(500);

// Keeps the low 32 bits and reads them as signed: 0xFFFFFFFFFFFFFFFF gives -1 and 0x1000002CF
// gives 719.
std::int32_t Low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

WString MultiInst::GetMainVersion() const {
  // An empty text counts as no version, in either hive.
  WString version = RegReadString(HKEY_LOCAL_MACHINE, base_key_, u"Version", kNoVersion);
  // The per-user hive is read only when the machine-wide value is missing, empty or the sentinel.
  if (version.empty() || version == kNoVersion) {
    version = RegReadString(HKEY_CURRENT_USER, base_key_, u"Version", kNoVersion);
  }
  // An empty per-user value is turned into the sentinel, so callers never get empty text.
  if (version.empty()) version = kNoVersion;
  return version;
}

bool MultiInst::SetMainVersion(WStringView version) const {
  // Empty text or the sentinel is refused before any write, since either would read back as no
  // version.
  if (version.empty() || version == kNoVersion) return false;
  const WString text(version);
  return RetryWithDelay(
      [this, &text] {
        const bool machine_written = RegWriteString(HKEY_LOCAL_MACHINE, base_key_, u"Version", text);
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kVersionSettleTime);
        // The per-user result is ignored; only the machine write and the read-back decide success.
        RegWriteString(HKEY_CURRENT_USER, base_key_, u"Version", text);
        // The per-user copy alone would read back too, but the machine-wide
        // value is the one that counts.
        return machine_written && GetMainVersion() == text;
      },
      kVersionWriteAttempts, kVersionWriteRetryDelayMs);
}

// Unlike GetMainVersion, empty text is not turned into the sentinel here, so an empty per-user
// value is returned as empty.
WString MultiInst::GetRegistryVersion(ComponentType kind) const {
  const WString key = GetKeyPath(kind);
  WString version = RegReadString(HKEY_LOCAL_MACHINE, key, u"Version", kNoVersion);
  if (version.empty() || version == kNoVersion) version = RegReadString(HKEY_CURRENT_USER, key, u"Version", kNoVersion);
  return version;
}

WString MultiInst::GetComponentVersion(ComponentType kind) {
  // Only the engine box version comes from a file; every other kind comes from the registry.
  if (kind != ComponentKind::kEngineBox) return GetRegistryVersion(kind);
  // Read once per object, so later calls return the cached text even if the file changes. A
  // missing, unreadable or empty first line gives kDefaultBoxVersion.
  std::call_once(box_version_once_, [this] {
    WString read = ReadFirstLine(GetComponentDir(ComponentKind::kEngineBox, false) + u"\\" + kBoxVersionFile);
    box_version_ = read.empty() ? WString(kDefaultBoxVersion) : std::move(read);
  });
  return box_version_;
}

bool MultiInst::IsComponentInstalled(ComponentType kind) {
  // The sentinel version means not installed, whatever files exist.
  if (GetComponentVersion(kind) == kNoVersion) return false;
  if (AllFilesExist(GetComponentPath(kind, false), ComponentFiles(kind))) return true;
  // An image whose file list is incomplete under its path still counts as installed when
  // system.vhd is in its component directory.
  if (kind == ComponentKind::kImage) {
    return AllFilesExist(GetComponentDir(ComponentKind::kImage, false), {kSystemImage});
  }
  return false;
}

std::int32_t MultiInst::GetChannelId() const {
  // Only the machine-wide hive is read; a missing or non-QWORD value gives 719.
  return Low32(RegReadQword(HKEY_LOCAL_MACHINE, base_key_, u"ChannelId", kDefaultChannelId));
}

bool MultiInst::SetExperimentId(std::string_view experiment_id) const {
  return RegWriteString(HKEY_LOCAL_MACHINE, base_key_, u"ExperimentId", Utf8ToWide(experiment_id));
}

std::int32_t MultiInst::GetClientType() const {
  // The per-user value wins unless it is missing, not a QWORD or has all low 32 bits set; when
  // both hives lack it the result is -1.
  std::int32_t type = Low32(RegReadQword(HKEY_CURRENT_USER, base_key_, u"ClientType", kUnsetClientType));
  if (type == -1) type = Low32(RegReadQword(HKEY_LOCAL_MACHINE, base_key_, u"ClientType", kUnsetClientType));
  return type;
}

bool MultiInst::SetClientType(std::int32_t client_type) const {
  // Sign-extends, so -1 is stored as 0xFFFFFFFFFFFFFFFF and 5 as 5, and Low32 gives the same value
  // back.
  const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(client_type));
  if (!RegWriteQword(HKEY_LOCAL_MACHINE, base_key_, u"ClientType", value)) return false;
  // Reached only after the machine write succeeded; a false here leaves the two hives with
  // different values.
  return RegWriteQword(HKEY_CURRENT_USER, base_key_, u"ClientType", value);
}

bool MultiInst::IsApiDebugMode() const {
  // Either hive can switch the mode on, but only the exact value 1 does; 2 does not.
  if (RegReadQword(HKEY_CURRENT_USER, base_key_, u"api_debug_mode", 0) == 1) return true;
  return RegReadQword(HKEY_LOCAL_MACHINE, base_key_, u"api_debug_mode", 0) == 1;
}

bool MultiInst::IsVireloDebugEnabled() const {
  return RegReadQword(HKEY_LOCAL_MACHINE, base_key_, u"DEV_enable_virelo_debug", 0) == 1;
}

std::string MultiInst::GetEnvFlag(std::int32_t index) const {
  // Indexes 1 to 4 each pick one value name under the env key; any other index gives empty text.
  switch (index) {
    case 1: return GetEnvValue(u"VWiDioa");
    case 2: return GetEnvValue(u"VPoDioa");
    case 3: return GetEnvValue(u"VMoDioa");
    case 4: return GetEnvValue(u"VOPoDioa");
    default: return std::string();
  }
}

std::string MultiInst::GetEnvValue(WStringView name) const {
  const WString key = GetEnvKeyPath();
  // The machine-wide value wins. The sentinel default separates missing from set, and a stored
  // "DEFAULT_VALUE" also counts as unset. When neither hive holds a value the result is empty.
  WString value = RegReadString(HKEY_LOCAL_MACHINE, key, name, kUnsetEnvValue);
  if (!value.empty() && value != kUnsetEnvValue) return WideToUtf8(value);
  value = RegReadString(HKEY_CURRENT_USER, key, name, kUnsetEnvValue);
  if (value.empty() || value == kUnsetEnvValue) return std::string();
  return WideToUtf8(value);
}

std::uint64_t MultiInst::GetAppStoreLaunchTime() const {
  // Read from the per-user hive only, under the product key rather than base_key_; 0 when missing.
  return RegReadQword(HKEY_CURRENT_USER, GetKeyPath(ComponentKind::kProduct), u"AppStoreLaunchTime", 0);
}

#include "report/zov_mac_id.h"

#include <openssl/rand.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/md5.h"
#include "platform/block_devices.h"
#include "platform/cpuid.h"
#include "platform/data_protection.h"
#include "platform/env_root.h"
#include "platform/file_mapping.h"
#include "platform/file_ops.h"
#include "platform/ini_file.h"
#include "platform/known_folders.h"
#include "platform/net_adapters.h"
#include "platform/paths.h"
#include "platform/shared_section.h"

namespace ZovMacID {
namespace {
namespace fs = std::filesystem;

// --- the hardware parts ---------------------------------------------------

constexpr std::size_t kMacBytes = 6;
using Mac = std::array<std::uint8_t, kMacBytes>;
// Stands in when no adapter gives an address.
constexpr Mac kFixedMac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

// Adapter ranks: lower is preferred; kNoRank is also the start value.
constexpr int kRankPciWired = 0;
constexpr int kRankWireless = 1;
constexpr int kRankOtherWired = 2;
constexpr int kNoRank = 3;

// MediaSubType and the start of PnpInstanceID -> rank. A facet missing
// from the adapter's Connection facts gives kNoRank.
struct RankRule {
  std::uint32_t media_subtype;
  const char* pnp_prefix;  // nullptr: any
  int rank;
};
constexpr RankRule kRankRules[] = {
    {1, "PCI", kRankPciWired},
    {1, nullptr, kRankOtherWired},
    {2, nullptr, kRankWireless},
};

// Once an address is chosen only these interface types may replace it.
bool MayReplace(std::uint32_t type) {
  return type == platform::MIB_IF_TYPE_ETHERNET || type == platform::MIB_IF_TYPE_PPP;
}

int AdapterRank(const platform::AdapterConnection& facts) {
  if (!facts.media_subtype || !facts.pnp_instance_id) return kNoRank;
  for (const RankRule& rule : kRankRules) {
    if (rule.media_subtype != *facts.media_subtype) continue;
    if (rule.pnp_prefix == nullptr || facts.pnp_instance_id->rfind(rule.pnp_prefix, 0) == 0) return rule.rank;
  }
  return kNoRank;
}

bool IsZero(const Mac& mac) {
  return std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; });
}

// The best adapter's first six address bytes; nothing when no adapter has
// a non-zero one.
std::optional<Mac> GetMacAddress() {
  Mac chosen{};
  int chosen_rank = kNoRank;
  for (const platform::AdapterInfo& adapter : platform::GetAdaptersInfo()) {
    Mac address{};
    std::copy_n(adapter.address.begin(), std::min(adapter.address.size(), kMacBytes), address.begin());
    const int rank = AdapterRank(platform::ReadAdapterConnection(adapter.name));
    if (IsZero(chosen)) {
      chosen = address;
      chosen_rank = rank;
    } else if (MayReplace(adapter.type) && rank < chosen_rank) {
      chosen = address;
      chosen_rank = rank;
    }
  }
  if (IsZero(chosen)) return std::nullopt;
  return chosen;
}

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

// How many drives the disk probe tries, as the physical drives 0 to 15.
constexpr std::uint32_t kMaxProbedDisks = 16;

// The first drive that tells its serial number. Only disks backed by a
// device count as drives: loop and RAM disks (a machine may have dozens)
// would push the real ones out of reach.
std::optional<DiskIdentity> ReadDiskIdentity() {
  std::uint32_t tried = 0;
  for (const std::string& name : platform::ListDisks()) {
    const auto facts = platform::ReadDiskFacts(name);
    std::error_code ec;
    if (!facts || facts->loop || !fs::exists(facts->sysfs_path / "device", ec)) continue;
    if (++tried > kMaxProbedDisks) break;
    if (!facts->serial.empty()) return DiskIdentity{facts->serial, facts->model, facts->firmware};
  }
  return std::nullopt;
}

std::mutex g_cpu_brand_mutex;
std::optional<std::string> g_cpu_brand_for_testing;

// The processor brand string of CPUID 0x80000002..4, up to its first zero.
std::string CpuBrand() {
  {
    std::lock_guard lock(g_cpu_brand_mutex);
    if (g_cpu_brand_for_testing) return *g_cpu_brand_for_testing;
  }
  if (!platform::CpuidAvailable()) return {};
  char brand[48] = {};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const platform::CpuidRegs r = platform::Cpuid(0x80000002u + i);
    const std::uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
    std::memcpy(brand + 16 * i, words, sizeof words);
  }
  return std::string(brand, strnlen(brand, sizeof brand));
}

struct Md5Result {
  RawDeviceId raw{};
  std::string text;  // 32 lower-case hex digits
};

Md5Result Md5LowerHex(std::string_view bytes) {
  Md5Result result;
  result.text = Md5Hex(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  std::transform(result.text.begin(), result.text.end(), result.text.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  for (std::size_t i = 0; i < result.raw.size() && 2 * i + 1 < result.text.size(); ++i) {
    result.raw[i] = static_cast<std::uint8_t>(std::stoul(result.text.substr(2 * i, 2), nullptr, 16));
  }
  return result;
}

std::string HexText(const std::uint8_t* bytes, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- the id file ----------------------------------------------------------

constexpr char16_t kIdFolders[][8] = {u"Velmora", u"virelo"};
constexpr char16_t kIdFileName[] = u"virelo_pelrin.db";
constexpr char16_t kSection[] = u"ZovGuid";
constexpr std::size_t kGuidValueChars = 1024;
constexpr std::size_t kEncryptedValueChars = 16;
constexpr std::size_t kStoredValueChars = 32;
constexpr char16_t kProtectionDescription[] = u"VireloGuidData";

enum class IdFileStatus {
  kExisted = 80,   // the file is there to be read
  kAbsent = 0,     // the folder is there, the file is not yet
  kNoFolder = 3,   // the folder cannot be had: nothing is read or stored
};

struct IdFile {
  IdFileStatus status = IdFileStatus::kNoFolder;
  WString path;
  fs::path host_path;
};

// Creating a folder counts as done when it exists already, and when access
// is denied (the file may still be reachable).
bool MakeFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0755) == 0) {
    platform::GiveToInvokingUser(folder);
    return true;
  }
  return errno == EEXIST || errno == EACCES;
}

IdFile OpenIdFile() {
  IdFile file;
  const auto app_data = platform::GetFolderPath(platform::CSIDL_APPDATA | platform::CSIDL_FLAG_CREATE);
  if (!app_data) return file;
  WString path = *app_data;
  for (const auto* folder : kIdFolders) {
    path += u"\\";
    path += folder;
    const auto host = platform::ToHostPath(path);
    if (!host || !MakeFolder(*host)) return file;
  }
  path += u"\\";
  path += kIdFileName;
  const auto host = platform::ToHostPath(path);
  if (!host) return file;
  file.path = path;
  file.host_path = *host;
  std::error_code ec;
  file.status = fs::exists(*host, ec) ? IdFileStatus::kExisted : IdFileStatus::kAbsent;
  return file;
}

struct Digests {
  std::string mac;
  std::string hdd;
  std::string cpu;
};

struct Presence {
  bool disk = false;
  bool cpu = false;
  int Count() const { return 1 + (disk ? 1 : 0) + (cpu ? 1 : 0); }  // the MAC is always there
};

std::string ProtectToBase64(const std::string& record) {
  const auto blob = platform::CryptProtectData(record, kProtectionDescription);
  if (!blob) return {};
  return base::Base64Encode(*blob);
}

std::string UnprotectFromBase64(const std::string& text) {
  const std::string blob = base::Base64Decode(text);
  if (blob.empty()) return {};
  return platform::CryptUnprotectData(blob).value_or(std::string());
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The leading decimal number of a text, as _wtoi reads it; 0 when none.
long LeadingNumber(const WString& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && value < 100000000; ++i) {
    value = value * 10 + (text[i] - u'0');
  }
  return negative ? -value : value;
}

std::atomic<bool> g_force_regenerate{false};

// The stored id when the file is accepted.
std::optional<RawDeviceId> ReadIdFile(const IdFile& file, const Digests& now, const Presence& present) {
  const WString encrypted =
      platform::GetPrivateProfileString(kSection, u"encrypted", u"", file.path, kEncryptedValueChars);
  if (LeadingNumber(encrypted) != 1) return std::nullopt;
  const WString guid = platform::GetPrivateProfileString(kSection, u"guid", u"", file.path, kGuidValueChars);
  std::string base64;
  for (char16_t c : guid) {
    if (c == 0) break;
    base64 += static_cast<char>(c & 0xFF);
  }
  const std::string record = UnprotectFromBase64(base64);
  if (record.empty()) return std::nullopt;

  std::string stored_id;
  Digests stored;
  // Only pieces that a "&" follows count: the record's last piece
  // ("hashway=1") is never read.
  std::size_t start = 0;
  for (std::size_t amp = record.find('&'); amp != std::string::npos; amp = record.find('&', start)) {
    const std::string_view piece(record.data() + start, amp - start);
    start = amp + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string value(piece.substr(eq + 1, kStoredValueChars));
    if (key == "guid") stored_id = value;
    else if (key == "mac") stored.mac = value;
    else if (key == "hdd") stored.hdd = value;
    else if (key == "cpu") stored.cpu = value;
  }

  const bool mismatch = g_force_regenerate.load() &&
                        (!EqualNoCase(stored.cpu, now.cpu) ||
                         (!EqualNoCase(stored.mac, now.mac) && !EqualNoCase(stored.hdd, now.hdd)));
  if (stored_id.size() != 2 * kDeviceIdBytes || mismatch) return std::nullopt;
  RawDeviceId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = HexDigit(stored_id[2 * i]);
    const int low = HexDigit(stored_id[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;  // a damaged id is made anew
    id[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  const int recorded = (stored.mac.empty() ? 0 : 1) + (stored.hdd.empty() ? 0 : 1) + (stored.cpu.empty() ? 0 : 1);
  if (recorded < present.Count()) return std::nullopt;
  return id;
}

// Replaces the id file as a whole, so a reader in another process sees the
// old file or the new one, never a part.
// When the record cannot be protected nothing is written.
void WriteIdFile(const IdFile& file, const Digests& digests, const RawDeviceId& id) {
  const std::string record = "guid=" + HexText(id.data(), id.size()) + "&mac=" + digests.mac + "&hdd=" +
                             digests.hdd + "&cpu=" + digests.cpu + "&hashway=1";
  const std::string protected_text = ProtectToBase64(record);
  if (protected_text.empty()) return;
  std::string content = "[ZovGuid]\r\nguid=" + protected_text;
  content.push_back('\0');
  content += "\r\nencrypted=1\r\n";

  static std::atomic<unsigned> counter{0};
  const fs::path temp = file.host_path.string() + "." + std::to_string(::getpid()) + "." +
                        std::to_string(counter.fetch_add(1)) + ".tmp";
  if (platform::ReplaceHostFile(file.host_path, temp, content, 0600) != platform::ERROR_SUCCESS) return;
  platform::GiveToInvokingUser(file.host_path);
}

RawDeviceId RandomId() {
  RawDeviceId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // Still an id of this machine alone, not the one every such machine shares.
    const std::string seed = std::to_string(::getpid()) + "." +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "." +
                             std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    id = Md5LowerHex(seed).raw;
  }
  return id;
}

// --- the shared section ---------------------------------------------------

constexpr char kSharedSectionName[] = "ZovGuid";
constexpr std::size_t kSharedSectionBytes = 32;
constexpr std::size_t kSharedIdOffset = 16;
constexpr std::uint32_t kStateNotComputed = 0;
constexpr std::uint32_t kStateComputing = 255;
constexpr std::uint32_t kStateComputed = 1;
// A byte of the reserved range that the computing process holds while it
// computes, so waiters can tell a live computation from a dead one.
constexpr std::uint64_t kComputingHoldOffset = 4;

std::atomic<std::int64_t> g_wait_limit_ms{kComputeWaitLimitMs.count()};

// Mapped for the life of the process, as the image's own section is; never
// unmapped (but by a test's ForgetDeviceIdForTesting), so late threads at
// exit still find it.
std::mutex g_section_mutex;
bool g_section_opened = false;  // under g_section_mutex
platform::SharedImageSection* g_section = nullptr;  // under g_section_mutex

platform::SharedImageSection* SharedSection() {
  std::lock_guard lock(g_section_mutex);
  if (!g_section_opened) {
    g_section = platform::SharedImageSection::Open(kSharedSectionName, kSharedSectionBytes).release();
    g_section_opened = true;
  }
  return g_section;
}

RawDeviceId Generate() {
  RawDeviceId id{};
  CSeqIDGenerator generator;
  (void)generator.GenerateDeviceId(id);
  return id;
}

// Waits while another process computes; true when it finished.
bool WaitForOtherProcess(platform::SharedImageSection& section, std::atomic_ref<std::uint32_t> state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_wait_limit_ms.load());
  for (unsigned round = 0;; ++round) {
    const std::uint32_t now = state.load(std::memory_order_acquire);
    if (now == kStateComputed) return true;
    if (now != kStateComputing) return false;
    // The computer holds its byte from before it claimed the state until
    // after it published the id: no hold with the state still 255 means it
    // died on the way.
    if (!platform::MappingByteHeldElsewhere(section.mapping(), kComputingHoldOffset)) {
      return state.load(std::memory_order_acquire) == kStateComputed;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (round < 64) {
      sched_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

RawDeviceId ComputeOncePerExecutable() {
  platform::SharedImageSection* section = SharedSection();
  if (section == nullptr) return Generate();
  auto* bytes = static_cast<std::uint8_t*>(section->data());
  std::atomic_ref<std::uint32_t> state(*reinterpret_cast<std::uint32_t*>(bytes));
  const bool held = platform::HoldMappingByte(section->mapping(), kComputingHoldOffset, true);
  std::uint32_t expected = kStateNotComputed;
  if (held && state.compare_exchange_strong(expected, kStateComputing, std::memory_order_acq_rel)) {
    const RawDeviceId id = Generate();
    std::memcpy(bytes + kSharedIdOffset, id.data(), id.size());
    state.exchange(kStateComputed, std::memory_order_acq_rel);
    platform::HoldMappingByte(section->mapping(), kComputingHoldOffset, false);
    return id;
  }
  if (held) platform::HoldMappingByte(section->mapping(), kComputingHoldOffset, false);
  if (WaitForOtherProcess(*section, state)) {
    RawDeviceId id{};
    std::memcpy(id.data(), bytes + kSharedIdOffset, id.size());
    return id;
  }
  return Generate();
}

// Never destroyed: every report reads it, also while the process exits.
// Texts that tests forgot stay allocated too: a caller may still hold one.
std::mutex g_text_mutex;  // held by the one first caller while it computes
std::atomic<const std::string*> g_text{nullptr};
std::vector<const std::string*>& ForgottenTexts() {
  static auto* forgotten = new std::vector<const std::string*>();
  return *forgotten;
}

}  // namespace

CSeqIDGenerator::~CSeqIDGenerator() = default;

bool CSeqIDGenerator::GenerateDeviceId(RawDeviceId& id) {
  const std::optional<Mac> found_mac = GetMacAddress();
  const Mac mac = found_mac.value_or(kFixedMac);
  const std::string mac_text = HexText(mac.data(), mac.size());
  const std::optional<DiskIdentity> disk = ReadDiskIdentity();
  const std::string cpu = CpuBrand();

  Presence present;
  present.disk = disk.has_value();
  present.cpu = !cpu.empty();
  Digests digests;
  digests.mac = Md5LowerHex(mac_text).text;
  if (disk) digests.hdd = Md5LowerHex(disk->serial + disk->model + disk->firmware).text;
  if (present.cpu) digests.cpu = Md5LowerHex(cpu).text;

  const IdFile file = OpenIdFile();
  if (file.status == IdFileStatus::kExisted) {
    if (const auto stored = ReadIdFile(file, digests, present)) {
      id = *stored;
      return true;
    }
  }
  if (!found_mac && !disk) {
    // Nothing tells this machine apart: a random id, kept like any other,
    // rather than the one every such machine would share.
    id = RandomId();
  } else {
    std::string source = mac_text;
    if (disk) source += disk->serial + disk->model + disk->firmware;
    id = Md5LowerHex(source).raw;
  }
  if (file.status != IdFileStatus::kNoFolder) WriteIdFile(file, digests, id);
  return true;
}

const std::string& ProcessDeviceIdText() {
  if (const std::string* text = g_text.load(std::memory_order_acquire)) return *text;
  std::lock_guard lock(g_text_mutex);
  const std::string* text = g_text.load(std::memory_order_relaxed);
  if (text == nullptr) {
    text = new std::string(DeviceIdText(ComputeOncePerExecutable()));
    g_text.store(text, std::memory_order_release);
  }
  return *text;
}

std::string ForcedDeviceIdText() {
  g_force_regenerate.store(true);
  return DeviceIdText(Generate());
}

std::string DeviceIdText(const RawDeviceId& id) { return HexText(id.data(), id.size()); }

std::optional<WString> IdFilePath() {
  auto app_data = platform::GetFolderPath(platform::CSIDL_APPDATA);
  if (!app_data) return std::nullopt;
  return *app_data + u"\\Velmora\\virelo\\" + kIdFileName;
}

void SetCpuBrandForTesting(std::optional<std::string> brand) {
  std::lock_guard lock(g_cpu_brand_mutex);
  g_cpu_brand_for_testing = std::move(brand);
}

void SetComputeWaitLimitForTesting(std::chrono::milliseconds limit) { g_wait_limit_ms.store(limit.count()); }

void ForgetDeviceIdForTesting() {
  {
    std::lock_guard lock(g_text_mutex);
    if (const std::string* text = g_text.exchange(nullptr)) ForgottenTexts().push_back(text);
  }
  {
    std::lock_guard lock(g_section_mutex);
    delete g_section;
    g_section = nullptr;
    g_section_opened = false;
  }
  g_force_regenerate.store(false);
  SetCpuBrandForTesting(std::nullopt);
  g_wait_limit_ms.store(kComputeWaitLimitMs.count());
}

}  // namespace ZovMacID

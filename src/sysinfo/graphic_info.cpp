/*
 * Loads the graphics facts the product left in the registry into one process-wide detector and
 * derives a coarse vendor class from them. Construction runs LoadOpenglValues and then
 * LoadDxdiagValues, each under values_mutex_. Every value is read from the per-user hive first,
 * falling back to the machine-wide one, below a key built from MultiInst's environment key path,
 * this file's GraphicInfo subkey and a program name. GetGpuVendorClass walks the rule table in
 * order over "<vendor> <renderer>", and one template serves ContainsIgnoreCase for both narrow and
 * wide text.
 */
#include "sysinfo/graphic_info.h"

#include <algorithm>
#include <array>

#include "base/kept_value.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"

namespace sysinfo {
namespace {

// The backslashes on both sides let SourceKey join the environment path, this text and the program
// name into one key path with no separators added.
constexpr WStringView kGraphicInfoKey = u"\\GraphicInfo\\";
constexpr WStringView kAssistantName = u"PelrinAssistant.exe";
constexpr WStringView kDxdiagName = u"dxdiag.exe";

// First match wins; the texts are looked for in "<vendor> <renderer>".
struct VendorRule {
  std::string_view needle;
  bool ignore_case;
  std::string_view vendor_class;
};
// Order decides ties, because the first needle found wins. Only the Microsoft rule ignores case;
// every other needle must appear with exactly the capitals shown, so "nvidia" in lower case falls
// through to "UNKNOWN".
constexpr std::array<VendorRule, 7> kVendorRules{{
    {"NVIDIA", false, "NVIDIA"},
    {"AMD", false, "AMD"},
    {"ATI", false, "AMD"},
    {"Radeon", false, "AMD"},
    {"Intel", false, "Intel"},
    {"Qualcomm", false, "Qualcomm"},
    {"Microsoft", true, "Microsoft"},
}};
constexpr std::string_view kUnknownVendorClass = "UNKNOWN";

// The product writes these per user, a machine-wide copy serves users who
// have none: an empty per-user text counts as missing.
std::string ReadText(WStringView key, WStringView name) {
  WString value = RegReadString(HKEY_CURRENT_USER, key, name, WString());
  // An empty per-user text counts as missing, so the machine-wide value is used instead.
  if (value.empty()) value = RegReadString(HKEY_LOCAL_MACHINE, key, name, WString());
  return WideToUtf8(value);
}

int32_t ReadNumber(WStringView key, WStringView name) {
  uint64_t value = RegReadQword(HKEY_CURRENT_USER, key, name, 0);
  // A zero per-user number falls back to the machine-wide value. Only the low 32 bits are kept and
  // then read as signed: 0x100000003 gives 3, and 0xFFFFFFFF gives -1.
  if (value == 0) value = RegReadQword(HKEY_LOCAL_MACHINE, key, name, 0);
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

WString SourceKey(WStringView program) {
  WString key = MultiInst::Instance().GetEnvKeyPath();
  key += kGraphicInfoKey;
  key += program;
  return key;
}

template <typename Char>
Char LowerAscii(Char c) {
  // Only 'A' to 'Z' are lowered and every other character must match exactly, so the same code
  // works for char and char16_t.
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename View>
bool ContainsIgnoreCaseImpl(View text, View part) {
  if (part.empty()) return true;
  // A part longer than the text can never match, so the search is skipped.
  if (part.size() > text.size()) return false;
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](auto a, auto b) { return LowerAscii(a) == LowerAscii(b); });
  return it != text.end();
}

}  // namespace

namespace {

// The instance, made by its first GetInstance and re-made only after
// ForgetForTesting; it lives until exit, as late threads may still ask.
constinit base::KeptValue<GraphicInfoDetector*> g_instance;

}  // namespace

GraphicInfoDetector& GraphicInfoDetector::GetInstance() {
  // The lambda runs only when no instance is kept. The object is never deleted on the normal path.
  return *g_instance.Get([] { return new GraphicInfoDetector(); });
}

void GraphicInfoDetector::ForgetForTesting() {
  // ForgetForTesting hands back the kept pointer only if an instance was built, so deleting it
  // here leaves nothing for the next GetInstance to reuse.
  if (const auto instance = g_instance.ForgetForTesting()) delete *instance;
}

GraphicInfoDetector::GraphicInfoDetector() {
  LoadOpenglValues();
  LoadDxdiagValues();
}

void GraphicInfoDetector::Detect() {}

void GraphicInfoDetector::DetectAndWait() {}

bool GraphicInfoDetector::LoadOpenglValues() {
  std::lock_guard lock(values_mutex_);
  const WString key = SourceKey(kAssistantName);
  vendor_ = ReadText(key, u"OpenglVendor");
  renderer_ = ReadText(key, u"OpenglRenderer");
  version_ = ReadText(key, u"OpenglVersion");
  major_version_ = ReadNumber(key, u"OpenglMajorVersion");
  minor_version_ = ReadNumber(key, u"OpenglMinorVersion");
  vendor_class_ = GetGpuVendorClass(vendor_, renderer_);
  // GetGpuVendorClass always returns a non-empty text, at least "UNKNOWN", so the last term always
  // holds. Validity therefore rests on the three texts and the two version numbers.
  valid_ = !vendor_.empty() && !renderer_.empty() && !version_.empty() && major_version_ != 0 &&
           minor_version_ != 0 && !vendor_class_.empty();
  return valid_;
}

void GraphicInfoDetector::LoadDxdiagValues() {
  std::lock_guard lock(values_mutex_);
  const WString key = SourceKey(kDxdiagName);
  driver_version_ = ReadText(key, u"OpenglDriverVersion");
  driver_publish_date_ = ReadText(key, u"OpenglDriverPublishDate");
  second_vendor_ = ReadText(key, u"SecondGCVendor");
  second_renderer_ = ReadText(key, u"SecondGCRenderer");
  second_driver_version_ = ReadText(key, u"SecondGCDriverVersion");
  second_driver_publish_date_ = ReadText(key, u"SecondGCDriverPublishDate");
  card_count_ = ReadNumber(key, u"GraphicCardCount");
  // A missing or zero count becomes 1, which keeps card_count() at least 1.
  if (card_count_ == 0) card_count_ = 1;
}

std::string GetGpuVendorClass(std::string_view vendor, std::string_view renderer) {
  // For example, "NVIDIA Corporation" and "GeForce RTX 3060" are joined as "NVIDIA Corporation
  // GeForce RTX 3060". The first rule finds its needle in that text and returns "NVIDIA".
  std::string text(vendor);
  text += ' ';
  text += renderer;
  for (const VendorRule& rule : kVendorRules) {
    const bool found = rule.ignore_case ? ContainsIgnoreCase(text, rule.needle)
                                        : text.find(rule.needle) != std::string::npos;
    if (found) return std::string(rule.vendor_class);
  }
  return std::string(kUnknownVendorClass);
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  return ContainsIgnoreCaseImpl(text, part);
}

bool ContainsIgnoreCase(WStringView text, WStringView part) { return ContainsIgnoreCaseImpl(text, part); }

}  // namespace sysinfo

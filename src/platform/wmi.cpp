/*
 * Answers WQL queries with a small parser: Words splits the text, WmiExecQuery checks its SELECT
 * ... FROM <class> shape, ClassObjects builds the class's objects afresh on every query (board and
 * CPU facts from the host, antivirus products from the profile), and only the selected properties
 * are then kept. Namespace, class and property names compare ignoring case.
 */
#include "platform/wmi.h"

#include <fstream>
#include <string>
#include <string_view>

#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/profile.h"

namespace platform {
namespace {

Variant Text(const std::string& s) {
  // An empty fact becomes VT_NULL rather than an empty BSTR, so a missing value reads as null.
  if (s.empty()) return Variant{VT_NULL, {}};
  return Variant{VT_BSTR, FromUtf8(s)};
}

// The value of the first "key : value" line of /proc/cpuinfo for `key`.
std::string CpuInfoField(std::string_view key) {
  // Only the first matching line is used; the key is matched as a prefix, so the separator may be
  // blanks or tabs before the colon.
  std::ifstream in(HostPath("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    const auto colon = line.find(':');
    // A matching line without a colon ends the search with an empty value.
    if (colon == std::string::npos) break;
    std::string v = line.substr(colon + 1);
    // Leading blanks and tabs of the value are dropped, trailing ones kept.
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }
  return {};
}

std::string CpuModelName() { return CpuInfoField("model name"); }

std::string CpuVendorText() { return CpuInfoField("vendor_id"); }

// Security Center's antivirus products: there is no Security Center here, so
// the profile's "antivirus_products" (display names; other entries stand for
// a product without a name) lists them.
std::vector<WmiObject> AntiVirusProducts() {
  std::vector<WmiObject> products;
  const nlohmann::json profile = ReadPlatformProfile();
  const auto it = profile.find("antivirus_products");
  if (it == profile.end() || !it->is_array()) return products;
  for (const nlohmann::json& entry : *it) {
    // One object per entry; a non-string entry or an empty name gives a null displayName.
    products.push_back({{u"displayName", entry.is_string() ? Text(entry.get<std::string>()) : Variant{VT_NULL, {}}}});
  }
  return products;
}

std::optional<std::vector<WmiObject>> ClassObjects(WStringView name_space, WStringView cls) {
  // Each known CIMV2 class yields exactly one object; SecurityCenter2 knows only AntiVirusProduct.
  if (EqualsNoCase(name_space, u"ROOT\\SecurityCenter2")) {
    if (EqualsNoCase(cls, u"AntiVirusProduct")) return AntiVirusProducts();
    return std::nullopt;
  }
  if (!EqualsNoCase(name_space, u"ROOT\\CIMV2")) return std::nullopt;
  if (EqualsNoCase(cls, u"Win32_BaseBoard")) {
    const BoardInfo b = GetBoardInfo();
    return std::vector<WmiObject>{{{u"Manufacturer", Text(b.vendor)}, {u"Product", Text(b.product)}}};
  }
  if (EqualsNoCase(cls, u"Win32_Processor")) {
    return std::vector<WmiObject>{{{u"Name", Text(CpuModelName())}, {u"Manufacturer", Text(CpuVendorText())}}};
  }
  return std::nullopt;
}

// Splits on blanks; commas stand apart so "SELECT a,b FROM c" also parses.
std::vector<WString> Words(WStringView s) {
  // "SELECT Name,Manufacturer FROM Win32_Processor" gives SELECT, Name, ",", Manufacturer, FROM,
  // Win32_Processor.
  std::vector<WString> out;
  WString cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (WChar c : s) {
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      flush();
    } else if (c == u',') {
      flush();
      out.push_back(u",");
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace

std::optional<std::vector<WmiObject>> WmiExecQuery(WStringView name_space, WStringView wql) {
  const auto words = Words(wql);
  // Four words at least: SELECT, one property, FROM and the class.
  if (words.size() < 4 || !EqualsNoCase(words[0], u"SELECT")) return std::nullopt;
  size_t from = 1;
  while (from < words.size() && !EqualsNoCase(words[from], u"FROM")) ++from;
  // Nothing between SELECT and FROM is rejected, and FROM must be followed by exactly one word, so
  // any WHERE clause fails the query.
  if (from == 1 || from + 2 != words.size()) return std::nullopt;
  auto objects = ClassObjects(name_space, words[from + 1]);
  if (!objects) return std::nullopt;
  // "*" selects everything only as the sole selected word; in "SELECT *,Name FROM ..." it matches
  // no property and only Name is kept.
  const bool all = from == 2 && words[1] == u"*";
  if (all) return objects;
  // Only the selected properties stay on each object.
  for (auto& obj : *objects) {
    WmiObject picked;
    // Commas are skipped and not required; unknown names are dropped silently, so "SELECT Foo FROM
    // Win32_Processor" gives one empty object.
    for (size_t i = 1; i < from; ++i) {
      if (words[i] == u",") continue;
      for (const auto& [name, value] : obj) {
        if (EqualsNoCase(name, words[i])) picked[name] = value;
      }
    }
    obj = std::move(picked);
  }
  return objects;
}

std::optional<Variant> WmiGet(const WmiObject& object, WStringView property) {
  // Map keys keep the class's spelling, so the lookup scans all properties ignoring case.
  for (const auto& [name, value] : object) {
    if (EqualsNoCase(name, property)) return value;
  }
  return std::nullopt;
}

}  // namespace platform

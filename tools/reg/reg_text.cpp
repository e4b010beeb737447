/*
 * Converts registry values between the reg tool's text forms and their stored bytes. ParseData
 * turns an "add" argument into bytes for a given type, while QueryText and ExportLine turn stored
 * bytes back into the "query" one-liner and a .reg export line. One static name table serves both
 * TypeFromName and TypeName. Texts are held as UTF-16 code units and copied byte for byte, and
 * text-typed data that is not well formed is shown as hex instead.
 */
#include "reg_text.h"

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "platform/registry.h"
#include "platform/wide.h"

namespace regtool {
namespace {

using namespace platform;

// Built once, on the first call, as a function-local static; names and type numbers map one to
// one, so lookups in either direction agree.
const std::map<std::string, std::uint32_t>& Types() {
  static const std::map<std::string, std::uint32_t> types = {
      {"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},     {"REG_EXPAND_SZ", REG_EXPAND_SZ},
      {"REG_BINARY", REG_BINARY},       {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ},
      {"REG_QWORD", REG_QWORD},
  };
  return types;
}

// Each code unit becomes two bytes in host byte order; an empty string gives no bytes, and the
// copy is skipped in that case.
std::vector<std::uint8_t> Utf16Bytes(const WString& w) {
  std::vector<std::uint8_t> out(w.size() * 2);
  if (!w.empty()) std::memcpy(out.data(), w.data(), out.size());
  return out;
}

// Accepts decimal, or hex after 0x or 0X, with at least one digit and no sign or spaces, and
// nothing above max; "0x" alone is read as decimal and fails on the x.
std::optional<std::uint64_t> ParseNumber(const std::string& s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  std::string digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    digits = s.substr(2);
  }
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Overflow is checked before multiplying: with max 0xFFFFFFFF, "4294967296" reaches v =
    // 429496729 with d = 6, (4294967295 - 6) / 10 = 429496728 is smaller, and the parse fails.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// Reads the first n bytes, or all of d if shorter, as little-endian by walking from the highest
// index down: {0x2A, 0, 0, 0} gives 42.
std::uint64_t LittleEndian(const std::vector<std::uint8_t>& d, size_t n) {
  std::uint64_t v = 0;
  for (size_t i = std::min(n, d.size()); i-- > 0;) v = (v << 8) | d[i];
  return v;
}

// The texts of well-formed REG_SZ-like data (even size, ends in a zero
// unit); nothing otherwise.
std::optional<WString> WellFormedText(const std::vector<std::uint8_t>& d) {
  // An empty buffer, a single byte or any odd count cannot be UTF-16 text.
  if (d.size() < 2 || d.size() % 2 != 0) return std::nullopt;
  WString w(d.size() / 2, u'\0');
  std::memcpy(w.data(), d.data(), d.size());
  // Only the last unit is removed, so the inner zeros of REG_MULTI_SZ data and its second
  // terminator stay in the result.
  if (w.back() != u'\0') return std::nullopt;
  w.pop_back();
  return w;
}

// {0x0A, 0xFF} gives "0AFF" with an empty separator and upper case, and "0a,ff" with "," in lower
// case for export.
std::string Hex(const std::vector<std::uint8_t>& d, const char* sep, bool upper) {
  std::string out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out += sep;
    out += upper ? fmt::format("{:02X}", d[i]) : fmt::format("{:02x}", d[i]);
  }
  return out;
}

// Backslash and double quote get a backslash in front, so a"b becomes "a\"b".
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::optional<std::uint32_t> TypeFromName(const std::string& name) {
  auto it = Types().find(name);
  if (it == Types().end()) return std::nullopt;
  return it->second;
}

// Names map to distinct numbers, so the first match is the only one; an unnamed type such as 0x20
// prints as "REG_0x20".
std::string TypeName(std::uint32_t type) {
  for (const auto& [name, t] : Types()) {
    if (t == type) return name;
  }
  return fmt::format("REG_0x{:x}", type);
}

std::optional<std::vector<std::uint8_t>> ParseData(std::uint32_t type, const std::string& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // The appended zero unit is the terminator, so "ab" is stored as six bytes.
      return Utf16Bytes(FromUtf8(data) + u'\0');
    case REG_MULTI_SZ: {
      WString all;
      size_t start = 0;
      // Each piece up to the two characters backslash and zero becomes one string with its own
      // zero: "a\0b" gives a, 0, b, 0, and the zero pushed after the loop ends the list. An empty
      // argument skips the loop and stores only that final zero.
      while (!data.empty()) {
        const size_t sep = data.find("\\0", start);
        all += FromUtf8(data.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        all.push_back(u'\0');
        if (sep == std::string::npos) break;
        start = sep + 2;
      }
      all.push_back(u'\0');
      return Utf16Bytes(all);
    }
    case REG_DWORD: {
      auto v = ParseNumber(data, 0xFFFFFFFFull);
      if (!v) return std::nullopt;
      std::vector<std::uint8_t> out(4);
      // Stored little-endian, lowest byte first.
      for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(*v >> (8 * i));
      return out;
    }
    case REG_QWORD: {
      auto v = ParseNumber(data, ~0ull);
      if (!v) return std::nullopt;
      std::vector<std::uint8_t> out(8);
      for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(*v >> (8 * i));
      return out;
    }
    // REG_BINARY, REG_NONE and any other type take pairs of hex digits, so "0aFF" gives {0x0A,
    // 0xFF} and "" gives no bytes; an odd length or a non-hex pair fails.
    default: {
      if (data.size() % 2 != 0) return std::nullopt;
      std::vector<std::uint8_t> out;
      for (size_t i = 0; i < data.size(); i += 2) {
        auto b = ParseNumber("0x" + data.substr(i, 2), 0xFF);
        if (!b) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*b));
      }
      return out;
    }
  }
}

std::string QueryText(std::uint32_t type, const std::vector<std::uint8_t>& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (auto t = WellFormedText(data)) return ToUtf8(*t);
      return Hex(data, "", true);
    case REG_MULTI_SZ:
      if (auto t = WellFormedText(data)) {
        std::string out = ToUtf8(*t);
        while (out.size() >= 1 && out.back() == '\0') out.pop_back();
        std::string shown;
        for (char c : out) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        return shown;
      }
      return Hex(data, "", true);
    case REG_DWORD:
      // 42 prints as 0x2a; data of any other size is shown as hex.
      if (data.size() == 4) return fmt::format("0x{:x}", LittleEndian(data, 4));
      return Hex(data, "", true);
    case REG_QWORD:
      if (data.size() == 8) return fmt::format("0x{:x}", LittleEndian(data, 8));
      return Hex(data, "", true);
    default:
      return Hex(data, "", true);
  }
}

std::string ExportLine(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
  // "@" stands for the value with the empty name.
  const std::string lhs = name.empty() ? "@" : Quoted(name);
  if (type == REG_SZ) {
    // Only REG_SZ text without inner zeros is written as a quoted string; anything else falls
    // through to the hex form with its type number.
    if (auto t = WellFormedText(data); t && t->find(u'\0') == WString::npos) return lhs + "=" + Quoted(ToUtf8(*t));
  }
  // Eight zero-padded lower-case hex digits: 42 becomes dword:0000002a.
  if (type == REG_DWORD && data.size() == 4) return lhs + fmt::format("=dword:{:08x}", LittleEndian(data, 4));
  if (type == REG_BINARY) return lhs + "=hex:" + Hex(data, ",", false);
  // Every remaining case names the type number in hex, so REG_EXPAND_SZ data goes out as hex(2):
  // followed by comma-separated bytes.
  return lhs + fmt::format("=hex({:x}):", type) + Hex(data, ",", false);
}

}  // namespace regtool

/*
 * Wraps the platform registry calls into reads, writes and deletes of whole values. Each operation
 * opens its key through OpenForRead or OpenForWrite into a RegKeyHolder, which closes the handle
 * on every return path. It then queries or sets one value and turns any failure into the caller's
 * default or false. QWORDs and DWORDs are stored and read byte by byte, least significant byte
 * first, and text is written with its terminating zero. Deleting a key tree recurses over the
 * subkeys when a plain delete fails.
 */
#include "base/registry.h"

#include <array>
#include <cstring>

using namespace platform;

namespace {

// The operations read their text arguments as zero-terminated strings.
WStringView UpToZero(WStringView s) {
  // For example, "ab\0cd" becomes "ab"; a view without a zero is returned whole.
  const auto z = s.find(u'\0');
  return z == WStringView::npos ? s : s.substr(0, z);
}

// Subkey names are at most 255 characters; this leaves room for the zero.
constexpr std::uint32_t kSubkeyNameBufferChars = 260;

bool IsText(std::uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// Opens root\path for writing, creating it when that fails.
bool OpenForWrite(HKEY root, WStringView path, REGSAM open_access, RegKeyHolder& holder) {
  HKEY key = nullptr;
  // The caller's access is tried first; the key is created only when opening fails.
  if (RegOpenKeyEx(root, path, 0, open_access, &key) == ERROR_SUCCESS) {
    holder.key = key;
    holder.access = open_access;
    return true;
  }
  // A created key is held with this fixed access rather than the caller's, and the holder records
  // which one applies.
  const REGSAM create_access = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
  if (RegCreateKeyEx(root, path, REG_OPTION_NON_VOLATILE, create_access, &key, nullptr) == ERROR_SUCCESS) {
    holder.key = key;
    holder.access = create_access;
    return true;
  }
  // Another writer may have created it in between.
  if (RegOpenKeyEx(root, path, 0, open_access, &key) == ERROR_SUCCESS) {
    holder.key = key;
    holder.access = open_access;
    return true;
  }
  return false;
}

bool OpenForRead(HKEY root, WStringView path, REGSAM access, RegKeyHolder& holder) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path, 0, access, &key) != ERROR_SUCCESS) return false;
  holder.key = key;
  holder.access = access;
  return true;
}

// Query of a REG_QWORD into a zeroed 8-byte buffer.
bool QueryQword(HKEY root, WStringView key_path, WStringView value_name, std::uint64_t* out) {
  RegKeyHolder holder;
  if (!OpenForRead(root, key_path, KEY_READ | KEY_WOW64_64KEY, holder)) return false;
  std::array<std::uint8_t, 8> buf{};
  // A stored value shorter than 8 bytes fills only the first bytes, so the remaining zeros extend
  // it.
  std::uint32_t size = buf.size();
  std::uint32_t type = REG_NONE;
  if (RegQueryValueEx(holder.key, value_name, &type, buf.data(), &size) != ERROR_SUCCESS) return false;
  if (type != REG_QWORD) return false;
  std::uint64_t v = 0;
  // The bytes are assembled least significant first: 01 02 followed by zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | buf[i];
  *out = v;
  return true;
}

}  // namespace

void RegKeyHolder::Close() {
  if (key != nullptr) RegCloseKey(key);
  key = nullptr;
  access = 0;
}

WString RegReadString(HKEY root, WStringView key_path, WStringView value_name, WStringView default_value) {
  const WString fallback(UpToZero(default_value));
  RegKeyHolder holder;
  if (!OpenForRead(root, key_path, KEY_READ | KEY_WOW64_64KEY, holder)) return fallback;

  std::uint32_t type = REG_NONE;
  std::uint32_t size = 0;
  // A size below 2 cannot hold even the zero unit, so a value with no data returns the fallback.
  if (RegQueryValueEx(holder.key, value_name, &type, nullptr, &size) != ERROR_SUCCESS || !IsText(type) ||
      size < 2) {
    return fallback;
  }

  // An odd size, or data that grew since the first query, no longer fits
  // the even-sized buffer and fails the second query.
  std::uint32_t got = size & ~std::uint32_t{1};
  std::vector<std::uint8_t> buf(got, 0);
  if (RegQueryValueEx(holder.key, value_name, &type, buf.data(), &got) != ERROR_SUCCESS || !IsText(type)) {
    return fallback;
  }
  // A value that was emptied between the two queries reads as empty text, not as the fallback.
  if (got == 0) return WString();
  if (got % 2 != 0) return fallback;
  WString units(got / 2, u'\0');
  std::memcpy(units.data(), buf.data(), got);
  // The last unit must be the terminator; the resize then also drops any text behind an earlier
  // embedded zero.
  if (units.back() != u'\0') return fallback;
  units.resize(units.find(u'\0'));
  return units;
}

std::uint64_t RegReadQword(HKEY root, WStringView key_path, WStringView value_name, std::uint64_t default_value) {
  std::uint64_t v = 0;
  return QueryQword(root, key_path, value_name, &v) ? v : default_value;
}

bool RegHasQword(WStringView key_path, WStringView value_name) {
  std::uint64_t v = 0;
  return QueryQword(HKEY_LOCAL_MACHINE, key_path, value_name, &v);
}

bool RegWriteString(HKEY root, WStringView key_path, WStringView value_name, WStringView text) {
  RegKeyHolder holder;
  if (!OpenForWrite(root, key_path, KEY_WRITE, holder)) return false;
  const WStringView name = UpToZero(value_name);
  const WStringView body = UpToZero(text);
  if (name.empty() && body.empty()) return true;
  WString data(body);
  // The terminator is counted in the byte size, so "ab" is written as 6 bytes.
  data.push_back(u'\0');
  const auto bytes = static_cast<std::uint32_t>(data.size() * sizeof(WChar));
  return RegSetValueEx(holder.key, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(data.data()), bytes) ==
         ERROR_SUCCESS;
}

bool RegWriteQword(HKEY root, WStringView key_path, WStringView value_name, std::uint64_t value) {
  RegKeyHolder holder;
  if (!OpenForWrite(root, key_path, KEY_WRITE, holder)) return false;
  std::array<std::uint8_t, 8> le{};
  // Least significant byte first, the layout QueryQword reads back.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return RegSetValueEx(holder.key, value_name, REG_QWORD, le.data(), le.size()) == ERROR_SUCCESS;
}

bool RegWriteDword(WStringView key_path, WStringView value_name, std::uint32_t value) {
  RegKeyHolder holder;
  if (!OpenForWrite(HKEY_CURRENT_USER, key_path, KEY_WRITE | KEY_WOW64_64KEY, holder)) return false;
  std::array<std::uint8_t, 4> le{};
  for (int i = 0; i < 4; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return RegSetValueEx(holder.key, value_name, REG_DWORD, le.data(), le.size()) == ERROR_SUCCESS;
}

bool RegDeleteValues(WStringView key_path, const std::vector<WStringView>& value_names) {
  RegKeyHolder holder;
  HKEY key = nullptr;
  const WinError opened = RegOpenKeyEx(HKEY_CURRENT_USER, key_path, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
  // A missing key means there is nothing to delete and counts as success; any other open error
  // gives false.
  if (opened != ERROR_SUCCESS) return opened == ERROR_FILE_NOT_FOUND;
  holder.key = key;
  holder.access = KEY_ALL_ACCESS | KEY_WOW64_64KEY;
  bool ok = true;
  for (WStringView name : value_names) {
    const WinError e = RegDeleteValue(holder.key, name);
    // A failure is remembered, but the remaining names are still deleted.
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) ok = false;
  }
  return ok;
}

bool RegDeleteKeyTree(HKEY root, WStringView key_path) {
  const WStringView path = UpToZero(key_path);
  // A plain delete removes a key without subkeys at once; otherwise the subkeys are removed first.
  if (RegDeleteKey(root, path) == ERROR_SUCCESS) return true;

  RegKeyHolder holder;
  HKEY key = nullptr;
  const WinError opened = RegOpenKeyEx(root, path, 0, KEY_READ | KEY_WOW64_64KEY, &key);
  if (opened != ERROR_SUCCESS) return opened == ERROR_FILE_NOT_FOUND;
  holder.key = key;
  holder.access = KEY_READ | KEY_WOW64_64KEY;

  WString prefix(path);
  if (prefix.empty() || prefix.back() != u'\\') prefix.push_back(u'\\');
  std::array<WChar, kSubkeyNameBufferChars> name{};
  while (true) {
    std::uint32_t chars = kSubkeyNameBufferChars;
    // Index 0 is always enumerated, because each deletion moves the remaining subkeys down. The
    // loop ends when none are left or a child cannot be removed.
    if (RegEnumKeyEx(holder.key, 0, name.data(), &chars) != ERROR_SUCCESS) break;
    if (!RegDeleteKeyTree(root, prefix + WString(name.data(), chars))) break;
  }
  // The handle to the key is closed before the key itself is deleted.
  holder.Close();
  // The result depends only on the final delete, so a child that could not be removed makes it
  // false.
  return RegDeleteKey(root, path) == ERROR_SUCCESS;
}

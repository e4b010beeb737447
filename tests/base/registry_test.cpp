/*
 * Checks the registry helpers against raw stored values. RegReadString and RegReadQword are given
 * values with chosen types and byte layouts. The write, delete-values and delete-tree helpers are
 * judged by the bytes and keys they leave behind. PutRaw, GetRaw and KeyExists use the lower-level
 * RegCreateKeyEx, RegOpenKeyEx and RegQueryValueEx calls, so these checks do not rest on the
 * helpers under test. One test opens the per-user hive's SQLite file directly to make a single
 * value undeletable.
 */
#include "base/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/env_root.h"

using namespace platform;

namespace {

// Test key used in both hives; each table test names its values with a running counter.
constexpr WStringView kKey = u"Software\\Velmora\\Test";

// Copies each unit's two bytes in host order without adding a terminating zero, so the cases that
// need one put it in the view.
std::vector<std::uint8_t> Bytes(std::u16string_view units) {
  std::vector<std::uint8_t> b(units.size() * 2);
  std::memcpy(b.data(), units.data(), b.size());
  return b;
}

// Stores a value with exactly these bytes, whatever its type says.
void PutRaw(HKEY root, WStringView path, WStringView name, std::uint32_t type, std::vector<std::uint8_t> bytes) {
  HKEY k = nullptr;
  // ASSERT in a void helper returns only from this helper.
  ASSERT_EQ(RegCreateKeyEx(root, path, 0, KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(k, name, type, bytes.data(), static_cast<std::uint32_t>(bytes.size())), ERROR_SUCCESS);
  RegCloseKey(k);
}

// The raw value, or nothing when it is missing.
std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> GetRaw(HKEY root, WStringView path,
                                                                          WStringView name) {
  HKEY k = nullptr;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  std::uint32_t type = 0, size = 0;
  std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> out;
  // The first query passes no buffer to learn the size, and the second reads exactly that many
  // bytes; a missing key or value gives nullopt.
  if (RegQueryValueEx(k, name, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<std::uint8_t> data(size);
    if (RegQueryValueEx(k, name, &type, data.data(), &size) == ERROR_SUCCESS) out.emplace(type, data);
  }
  RegCloseKey(k);
  return out;
}

bool KeyExists(HKEY root, WStringView path) {
  HKEY k = nullptr;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

}  // namespace

TEST(RegReadString, EdgeCases) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> type;  // nothing: the value is not written
    std::vector<std::uint8_t> data;
    WString expected;
  };
  // Each malformed case must return this default, so it is a text no case stores.
  const WString d = u"dflt";
  // REG_SZ is read up to its first zero unit, and REG_EXPAND_SZ comes back with %TEMP% unexpanded.
  // Data that is empty, of odd size or without a terminating zero gives the default, and so does
  // the DWORD, multi-string or binary type.
  const Case cases[] = {
      {"missing value", std::nullopt, {}, d},
      {"plain text", REG_SZ, Bytes(std::u16string_view(u"C:\\Pelrin\0", 10)), u"C:\\Pelrin"},
      {"expand text stays unexpanded", REG_EXPAND_SZ, Bytes(std::u16string_view(u"%TEMP%\\x\0", 9)), u"%TEMP%\\x"},
      {"only the terminating zero", REG_SZ, {0, 0}, u""},
      {"embedded zero", REG_SZ, Bytes(std::u16string_view(u"ab\0cd\0", 6)), u"ab"},
      {"no data at all", REG_SZ, {}, d},
      {"one byte", REG_SZ, {'a'}, d},
      {"odd size", REG_SZ, {'a', 0, 0, 0, 0}, d},
      {"no terminating zero", REG_SZ, Bytes(u"ab"), d},
      {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, d},
      {"REG_MULTI_SZ", REG_MULTI_SZ, Bytes(std::u16string_view(u"a\0\0", 3)), d},
      {"REG_BINARY text", REG_BINARY, Bytes(std::u16string_view(u"a\0", 2)), d},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case writes its own value v0, v1 and so on, so case 1's plain text sits in v1, which
    // the checks after the loop use again.
    const WString name = u"v" + FromUtf8(std::to_string(n++));
    if (c.type) PutRaw(HKEY_CURRENT_USER, kKey, name, *c.type, c.data);
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kKey, name, d), c.expected) << c.what;
  }
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\Missing", u"v", d), d) << "missing key";
  // Only HKEY_CURRENT_USER got v1, so the machine hive returns the default.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, u"v1", d), d) << "other hive";
  // Value names match without regard to case, so V1 finds v1.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kKey, u"V1", std::u16string_view(u"x\0y", 3)), u"C:\\Pelrin");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, kKey, u"none", std::u16string_view(u"x\0y", 3)), u"x")
      << "the default is read up to its zero";
}

TEST(RegReadQword, TypesAndSizes) {
  struct Case {
    const char* what;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::uint64_t expected;
    bool has;
  };
  // REG_QWORD data of up to 8 bytes is read lowest byte first and zero-extended, so {0x34, 0x12}
  // gives 0x1234. Nine bytes, a DWORD or text give the default 77, and RegHasQword is true for
  // exactly the cases that read as a QWORD.
  const Case cases[] = {
      {"qword 5", REG_QWORD, {5, 0, 0, 0, 0, 0, 0, 0}, 5, true},
      {"large qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 0x80}, 0x8007060504030201ull, true},
      {"dword read as qword", REG_DWORD, {5, 0, 0, 0}, 77, false},
      {"short qword is zero-extended", REG_QWORD, {0x34, 0x12}, 0x1234, true},
      {"longer than 8 bytes", REG_QWORD, std::vector<std::uint8_t>(9, 1), 77, false},
      {"text", REG_SZ, Bytes(std::u16string_view(u"5\0", 2)), 77, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const WString name = u"q" + FromUtf8(std::to_string(n++));
    PutRaw(HKEY_LOCAL_MACHINE, kKey, name, c.type, c.data);
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kKey, name, 77), c.expected) << c.what;
    EXPECT_EQ(RegHasQword(kKey, name), c.has) << c.what;
  }
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kKey, u"missing", 9), 9u);
  // RegHasQword looks only at HKEY_LOCAL_MACHINE.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kKey, u"UserOnly", 1));
  EXPECT_FALSE(RegHasQword(kKey, u"UserOnly"));
}

TEST(RegWrite, StoredBytesAndCreatedKeys) {
  const WStringView deep = u"Software\\Velmora\\A\\B\\C";
  // The write creates every missing key down to C and stores the text as REG_SZ with its
  // terminating zero.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, deep, u"Name", u"text"));
  auto v = GetRaw(HKEY_LOCAL_MACHINE, deep, u"Name");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->first, REG_SZ);
  EXPECT_EQ(v->second, Bytes(std::u16string_view(u"text\0", 5)));

  // Text behind a zero is not written.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, deep, u"Cut", std::u16string_view(u"ab\0cd", 5)));
  EXPECT_EQ(GetRaw(HKEY_LOCAL_MACHINE, deep, u"Cut")->second, Bytes(std::u16string_view(u"ab\0", 3)));

  // Empty name and empty text: nothing written, key created all the same.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\Empty", u"", u""));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\Empty"));
  EXPECT_FALSE(GetRaw(HKEY_CURRENT_USER, u"Software\\Empty", u""));

  // Empty text under a name: two bytes, read back as empty text.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\Empty", u"E", u""));
  EXPECT_EQ(GetRaw(HKEY_CURRENT_USER, u"Software\\Empty", u"E")->second, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\Empty", u"E", u"dflt"), u"");

  // Empty name with text: the key's default value.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\Empty", u"", u"def"));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\Empty", u"", u"x"), u"def");

  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, u"Software\\N", u"Q", 0x0102030405060708ull));
  // QWORDs are stored lowest byte first.
  EXPECT_EQ(GetRaw(HKEY_CURRENT_USER, u"Software\\N", u"Q")->second,
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  // RegWriteDword takes no root argument, and it stores four bytes, lowest first.
  ASSERT_TRUE(RegWriteDword(u"Software\\N\\D", u"DeviceCondition", 0x01020304));
  auto dw = GetRaw(HKEY_CURRENT_USER, u"Software\\N\\D", u"DeviceCondition");
  ASSERT_TRUE(dw);
  EXPECT_EQ(dw->first, REG_DWORD);
  EXPECT_EQ(dw->second, (std::vector<std::uint8_t>{4, 3, 2, 1}));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\N\\D")) << "REG_DWORD goes to HKEY_CURRENT_USER only";

  // A value rewritten with a new type keeps only the new one.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, u"Software\\N", u"Q", 3));
  // Names match without regard to case, so text written to q replaces the QWORD under Q, and the
  // QWORD read then gives its default.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\N", u"q", u"3"));
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, u"Software\\N", u"Q", 9), 9u);
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\N", u"Q", u""), u"3");
}

TEST(RegDeleteValues, MissingKeysAndValuesCountAsDeleted) {
  // A missing key counts as success.
  EXPECT_TRUE(RegDeleteValues(u"Software\\NoSuchKey", {u"a", u"b"}));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kKey, u"a", u"1"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kKey, u"c", u"1"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kKey, u"a", u"1"));
  // A deletes a, and the absent b is no error.
  EXPECT_TRUE(RegDeleteValues(kKey, {u"A", u"b", u"c"}));
  EXPECT_FALSE(GetRaw(HKEY_CURRENT_USER, kKey, u"a"));
  EXPECT_FALSE(GetRaw(HKEY_CURRENT_USER, kKey, u"c"));
  EXPECT_TRUE(GetRaw(HKEY_LOCAL_MACHINE, kKey, u"a")) << "only HKEY_CURRENT_USER is touched";
}

TEST(RegDeleteValues, OneProtectedValueFailsTheCallButNotTheOthers) {
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kKey, u"first", u"1"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kKey, u"Guarded", u"1"));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kKey, u"last", u"1"));
  // Guard one value in the hive itself, as an ACL would on Windows.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((EnvSubdir("registry") / "hkcu.db").c_str(), &db), SQLITE_OK);
  // A trigger on the vals table aborts any delete of the row named Guarded.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER guard BEFORE DELETE ON vals WHEN old.name = 'Guarded' "
                         "BEGIN SELECT RAISE(ABORT, 'protected'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // The call reports failure, yet it still deletes the values before and after the guarded one.
  EXPECT_FALSE(RegDeleteValues(kKey, {u"first", u"Guarded", u"last"}));
  EXPECT_FALSE(GetRaw(HKEY_CURRENT_USER, kKey, u"first"));
  EXPECT_TRUE(GetRaw(HKEY_CURRENT_USER, kKey, u"Guarded"));
  EXPECT_FALSE(GetRaw(HKEY_CURRENT_USER, kKey, u"last"));
}

TEST(RegDeleteKeyTree, RemovesNestedTreesOnly) {
  EXPECT_TRUE(RegDeleteKeyTree(HKEY_CURRENT_USER, u"Software\\NoSuchKey"));
  for (const char16_t* p : {u"Software\\T\\A\\x\\y\\z", u"Software\\T\\A\\x\\w", u"Software\\T\\A\\b",
                            u"Software\\T\\Keep"}) {
    ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, p, u"v", u"1"));
  }
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\T\\A", u"v", u"1"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, u"Software\\T\\A\\x", u"v", u"1"));

  // The path matches without regard to case, and a trailing backslash is accepted. Subkeys at
  // every depth go, along with A itself, while the sibling Keep and the machine hive's copy stay.
  EXPECT_TRUE(RegDeleteKeyTree(HKEY_CURRENT_USER, u"software\\t\\a\\"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\T\\A"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, u"Software\\T\\Keep"));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\T\\A\\x"));

  // A leaf key goes in the first step.
  EXPECT_TRUE(RegDeleteKeyTree(HKEY_CURRENT_USER, u"Software\\T\\Keep"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\T\\Keep"));
}

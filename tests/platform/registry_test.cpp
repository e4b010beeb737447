/*
 * Tests the emulated registry through its Win32-style functions. It covers key and value names
 * that ignore case but keep the case they were created with, and the Windows result codes. It also
 * covers access masks checked per handle, a stable enumeration order, HKEY_CLASSES_ROOT as a view
 * of the machine's classes, and hive files on disk that forked processes share. The tests open
 * keys through Key, write strings with SetText and list subkeys with SubKeys. The last tests point
 * PELRIN_WINROOT and PELRIN_PLATFORM_PROFILE at fresh folders to check the release name that the
 * machine hive starts with.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/env_root.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace platform;

namespace {

// An open key, closed at scope end.
struct Key {
  // Null when no key was opened; a failed open leaves it null, as the missing-key check shows.
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

WinError SetText(HKEY key, WStringView name, WStringView text) {
  WString data(text);
  // REG_SZ data carries its terminating zero, so the size is (length + 1) * 2 bytes: "C:\Pelrin"
  // has 9 characters and stores 20 bytes.
  data.push_back(u'\0');
  return RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(data.data()),
                       static_cast<std::uint32_t>(data.size() * 2));
}

std::vector<WString> SubKeys(HKEY key) {
  std::vector<WString> names;
  WChar buf[260];
  for (std::uint32_t i = 0;; ++i) {
    // n goes in as the buffer's capacity and comes back as the name's length, so it is set anew
    // for each index.
    std::uint32_t n = 260;
    // The first failure, normally ERROR_NO_MORE_ITEMS past the last index, ends the list.
    if (RegEnumKeyEx(key, i, buf, &n) != ERROR_SUCCESS) break;
    names.emplace_back(buf, n);
  }
  return names;
}

}  // namespace

TEST(Registry, CreateOpensExistingKeysAndNamesIgnoreCase) {
  Key a, b;
  std::uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Velmora\\Pelrin", 0, KEY_ALL_ACCESS, &a.h,
                           &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Another case and a trailing backslash still reach the same key, which reports
  // REG_OPENED_EXISTING_KEY.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"SOFTWARE\\velmora\\PELRIN\\", 0, KEY_ALL_ACCESS, &b.h,
                           &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  ASSERT_EQ(SetText(a.h, u"InstallPath", u"C:\\Pelrin"), ERROR_SUCCESS);
  std::uint32_t type = 0, size = 0;
  // A null data pointer asks only for the type and size.
  ASSERT_EQ(RegQueryValueEx(b.h, u"INSTALLPATH", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 20u);

  // The name keeps the case of its creation.
  Key parent;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"software\\VELMORA", 0, KEY_READ, &parent.h), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(parent.h), std::vector<WString>{u"Pelrin"});
}

TEST(Registry, ResultCodesOfTheWindowsFunctions) {
  Key k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", 0, KEY_ALL_ACCESS, &k.h, nullptr), ERROR_SUCCESS);
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(RegSetValueEx(k.h, u"Bin", REG_BINARY, bytes, 6), ERROR_SUCCESS);

  std::uint8_t small[4] = {};
  std::uint32_t size = sizeof small, type = 0;
  // With 4 bytes offered for 6, the call fails and puts the needed size in size instead of writing
  // part of the value.
  EXPECT_EQ(RegQueryValueEx(k.h, u"Bin", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(small[0], 0) << "a buffer that is too small stays untouched";
  std::uint8_t big[8] = {};
  size = sizeof big;
  ASSERT_EQ(RegQueryValueEx(k.h, u"Bin", &type, big, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(big[5], 6);

  Key missing;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", 0, KEY_READ, &missing.h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.h, nullptr);
  EXPECT_EQ(RegQueryValueEx(k.h, u"Nope", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(k.h, u"Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope"), ERROR_FILE_NOT_FOUND);
  // A leading backslash, a 256-character name (one over the 255 Windows allows) and an invented
  // handle value are each refused with their own code.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"\\Lead", 0, KEY_ALL_ACCESS, &missing.h, nullptr),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, WString(256, u'x'), 0, KEY_ALL_ACCESS, &missing.h, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(std::uintptr_t{0x1234})), ERROR_INVALID_HANDLE);

  // A key with subkeys is not deleted; its handle answers KEY_DELETED once
  // it is.
  Key child;
  ASSERT_EQ(RegCreateKeyEx(k.h, u"Child", 0, KEY_ALL_ACCESS, &child.h, nullptr), ERROR_SUCCESS);
  // The key still has Child, so deleting it is refused with ERROR_ACCESS_DENIED.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(k.h, u"Child"), ERROR_SUCCESS);
  // child.h stays open after its key is deleted; writes through it fail with ERROR_KEY_DELETED
  // instead of bringing the key back.
  EXPECT_EQ(SetText(child.h, u"x", u"y"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(k.h, u"Bin", &type, nullptr, &size), ERROR_KEY_DELETED);
  // A key made again under the same name is a new key.
  Key again;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", 0, KEY_ALL_ACCESS, &again.h, nullptr),
            ERROR_SUCCESS);
  // The old handle stays bound to the deleted key, not to the new key of the same name, which
  // starts without Bin.
  EXPECT_EQ(RegQueryValueEx(k.h, u"Bin", &type, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryValueEx(again.h, u"Bin", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, AccessMaskIsEnforcedPerHandle) {
  Key w;
  // KEY_WRITE allows setting values but neither querying them nor listing subkeys.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\A", 0, KEY_WRITE, &w.h, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(SetText(w.h, u"v", u"1"), ERROR_SUCCESS);
  std::uint32_t size = 0;
  EXPECT_EQ(RegQueryValueEx(w.h, u"v", nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  WChar name[10];
  std::uint32_t n = 10;
  EXPECT_EQ(RegEnumKeyEx(w.h, 0, name, &n), ERROR_ACCESS_DENIED);

  Key r;
  // KEY_WOW64_64KEY is accepted next to KEY_READ and still gives a plain read handle.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\A", 0, KEY_READ | KEY_WOW64_64KEY, &r.h), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueEx(r.h, u"v", nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(SetText(r.h, u"v", u"2"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(r.h, u"v"), ERROR_ACCESS_DENIED);
  Key sub;
  // Creating a subkey needs write access on the parent handle, even when the new key asks only for
  // KEY_READ.
  EXPECT_EQ(RegCreateKeyEx(r.h, u"Sub", 0, KEY_READ, &sub.h, nullptr), ERROR_ACCESS_DENIED);
}

TEST(Registry, EnumerationOrderIsStable) {
  Key k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\E", 0, KEY_ALL_ACCESS, &k.h, nullptr), ERROR_SUCCESS);
  for (const char16_t* n : {u"beta", u"Alpha", u"gamma", u"ALPHA2"}) {
    Key c;
    ASSERT_EQ(RegCreateKeyEx(k.h, n, 0, KEY_READ, &c.h, nullptr), ERROR_SUCCESS);
  }
  // Subkeys come back sorted while ignoring case, whatever the order they were created in: "Alpha"
  // comes before "ALPHA2" because it is a prefix of it, then "beta" and "gamma".
  EXPECT_EQ(SubKeys(k.h), (std::vector<WString>{u"Alpha", u"ALPHA2", u"beta", u"gamma"}));

  // Values come in the order they were first written; rewriting keeps the
  // place.
  ASSERT_EQ(SetText(k.h, u"z", u"1"), ERROR_SUCCESS);
  ASSERT_EQ(SetText(k.h, u"a", u"1"), ERROR_SUCCESS);
  // Z names the same value as z, so this rewrite changes its data but keeps both its place and the
  // name z.
  ASSERT_EQ(SetText(k.h, u"Z", u"2"), ERROR_SUCCESS);
  std::vector<WString> values;
  for (std::uint32_t i = 0;; ++i) {
    WChar name[16];
    std::uint32_t n = 16, type = 0;
    if (RegEnumValue(k.h, i, name, &n, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    values.emplace_back(name, n);
  }
  EXPECT_EQ(values, (std::vector<WString>{u"z", u"a"}));

  WChar tiny[3];
  std::uint32_t n = 3;
  EXPECT_EQ(RegEnumKeyEx(k.h, 0, tiny, &n), ERROR_MORE_DATA) << "\"Alpha\" and its zero need 6";
  n = 260;
  WChar buf[260];
  // Index 4 is one past the last of the four subkeys.
  EXPECT_EQ(RegEnumKeyEx(k.h, 4, buf, &n), ERROR_NO_MORE_ITEMS);

  std::uint32_t keys = 0, max_key = 0, vals = 0, max_name = 0, max_bytes = 0;
  ASSERT_EQ(RegQueryInfoKey(k.h, &keys, &max_key, &vals, &max_name, &max_bytes), ERROR_SUCCESS);
  EXPECT_EQ(keys, 4u);
  // max_key counts characters without the zero, so "ALPHA2" gives 6; max_bytes counts data, "1" or
  // "2" plus its zero, which is 4 bytes.
  EXPECT_EQ(max_key, 6u);
  EXPECT_EQ(vals, 2u);
  EXPECT_EQ(max_bytes, 4u);
}

TEST(Registry, ClassesRootIsAViewOfMachineSoftwareClasses) {
  Key k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, u"Pelrin\\shell", 0, KEY_ALL_ACCESS, &k.h, nullptr), ERROR_SUCCESS);
  // An empty name sets the key's default value; "open" and its zero make the 10 bytes read back
  // below.
  ASSERT_EQ(SetText(k.h, u"", u"open"), ERROR_SUCCESS);
  Key m;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Classes\\pelrin\\SHELL", 0, KEY_READ, &m.h),
            ERROR_SUCCESS);
  std::uint32_t size = 0;
  EXPECT_EQ(RegQueryValueEx(m.h, u"", nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  Key u;
  // Writes through HKEY_CLASSES_ROOT go to the machine's classes, not to the user's.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Classes\\Pelrin", 0, KEY_READ, &u.h), ERROR_FILE_NOT_FOUND);
}

TEST(Registry, HiveFilesAreOwnerOnlyAndPersist) {
  Key k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\P", 0, KEY_ALL_ACCESS, &k.h, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(SetText(k.h, u"v", u"kept"), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat((EnvSubdir("registry") / "hkcu.db").c_str(), &st), 0);
  // Only the owner may read or write the hive file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process sees the value.
  auto reader = test_support::ChildProcess::Fork([] {
    // The forked child opens the key afresh and must find the value the parent wrote; "kept" with
    // its zero is 10 bytes.
    Key c;
    std::uint32_t size = 0;
    const bool ok = RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\P", 0, KEY_READ, &c.h) == ERROR_SUCCESS &&
                    RegQueryValueEx(c.h, u"v", nullptr, nullptr, &size) == ERROR_SUCCESS && size == 10;
    return ok ? 0 : 1;
  });
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.Wait(), 0);
}

TEST(Registry, TwoProcessesWritingOneKeyLoseNothing) {
  constexpr int kValuesPerProcess = 150;
  // Open the hive here first, so the children also cover a connection
  // inherited over fork.
  Key k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_ALL_ACCESS, &k.h, nullptr),
            ERROR_SUCCESS);
  std::vector<test_support::ChildProcess> children;
  for (int p = 0; p < 2; ++p) {
    // Both children share the parent's handle k and race on its "last" value, while each also
    // opens Deeper anew on every round.
    children.push_back(test_support::ChildProcess::Fork([&k, p] {
      int failures = 0;
      for (int i = 0; i < kValuesPerProcess; ++i) {
        // Each write creates the key anew through its own handle, as the
        // program's writers do.
        Key w;
        if (RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Shared\\Deeper", 0, KEY_ALL_ACCESS, &w.h,
                           nullptr) != ERROR_SUCCESS ||
            SetText(w.h, platform::FromUtf8("p" + std::to_string(p) + "_" + std::to_string(i)), u"x") !=
                ERROR_SUCCESS ||
            SetText(k.h, u"last", platform::FromUtf8(std::to_string(p))) != ERROR_SUCCESS) {
          ++failures;
        }
      }
      return failures == 0 ? 0 : 1;
    }));
    ASSERT_TRUE(children.back().started());
  }
  for (auto& child : children) EXPECT_EQ(child.Wait(), 0);
  Key r;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Shared\\Deeper", 0, KEY_READ, &r.h), ERROR_SUCCESS);
  std::uint32_t values = 0;
  ASSERT_EQ(RegQueryInfoKey(r.h, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
  // Each value name holds the writer and the round, so all 2 * 150 = 300 must be there if no write
  // was lost.
  EXPECT_EQ(values, 2u * kValuesPerProcess);
  std::uint32_t total = 0;
  ASSERT_EQ(RegQueryInfoKey(k.h, nullptr, nullptr, &total, nullptr, nullptr), ERROR_SUCCESS);
  // Both children wrote "last" under the same name, so the parent key holds one value whichever
  // write came last.
  EXPECT_EQ(total, 1u) << "only \"last\" under the parent key";
}

namespace {

constexpr char16_t kReleaseKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// DisplayVersion of the machine hive; nothing when the value is absent.
std::optional<WString> DisplayVersion() {
  Key k;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kReleaseKey, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return std::nullopt;
  std::uint32_t type = 0, size = 0;
  if (RegQueryValueEx(k.h, u"DisplayVersion", &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) {
    return std::nullopt;
  }
  // The first query gives the size in bytes: "23H2" with its zero is 10 bytes, so 5 characters,
  // and the zero is dropped below.
  WString text(size / sizeof(WChar), u'\0');
  if (RegQueryValueEx(k.h, u"DisplayVersion", nullptr, reinterpret_cast<std::uint8_t*>(text.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

}  // namespace

// Windows keeps its release's name in the machine hive; the environment's
// hive takes it from the platform profile, on a fresh root each time.
TEST(Registry, MachineHiveHoldsTheReleaseNameOfTheProfile) {
  struct Case {
    const char* profile;  // nullptr: no profile
    std::optional<WString> display_version;
  } cases[] = {
      {nullptr, u"23H2"},
      {R"({"windows_version":{"major":10,"minor":0,"build":19045}})", u"22H2"},
      {R"({"windows_version":{"major":10,"minor":0,"build":26100}})", u"24H2"},
      {R"({"windows_version":{"major":10,"minor":0,"build":18363}})", std::nullopt},  // before the name
      {R"({"windows_version":{"major":6,"minor":1,"build":7601}})", std::nullopt},
      {R"({"windows_display_version":"25H2"})", u"25H2"},
      {R"({"windows_display_version":null})", std::nullopt},
  };
  const std::string own_root = getenv("PELRIN_WINROOT");
  test_support::TempDir scratch("release-name");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile ? c.profile : "no profile");
    // Each case gets its own folder, numbered 0 to 6, so no hive from an earlier case is reused.
    const auto folder = scratch.path() / std::to_string(n++);
    setenv("PELRIN_WINROOT", (folder / "root").c_str(), 1);
    if (c.profile) {
      test_support::WriteFile(folder / "profile.json", c.profile);
      // The profile is named by a path in the environment, as the root is.
      setenv("PELRIN_PLATFORM_PROFILE", (folder / "profile.json").c_str(), 1);
    } else {
      unsetenv("PELRIN_PLATFORM_PROFILE");
    }
    EXPECT_EQ(DisplayVersion(), c.display_version);
  }
  unsetenv("PELRIN_PLATFORM_PROFILE");
  // The test's own root comes back so that later tests use their own hive again.
  setenv("PELRIN_WINROOT", own_root.c_str(), 1);
}

// What a program wrote there stays: the release name is only put in place
// where it is missing, also when another process opens the hive later.
TEST(Registry, WrittenReleaseNameStays) {
  Key k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kReleaseKey, 0, KEY_ALL_ACCESS, &k.h, nullptr), ERROR_SUCCESS);
  // The key already exists and holds the default 23H2 before any program has written it.
  EXPECT_EQ(DisplayVersion(), u"23H2");
  ASSERT_EQ(SetText(k.h, u"DisplayVersion", u"Insider"), ERROR_SUCCESS);
  // A child forked after the write opens the hive itself and must still read the program's value,
  // not a default laid over it.
  auto reader = test_support::ChildProcess::Fork([] { return DisplayVersion() == u"Insider" ? 0 : 1; });
  ASSERT_TRUE(reader.started());
  EXPECT_EQ(reader.Wait(), 0);
  ASSERT_EQ(RegDeleteValue(k.h, u"DisplayVersion"), ERROR_SUCCESS);
  // A hive that lacks it (one an older environment made) gains it.
  auto fresh = test_support::ChildProcess::Fork([] { return DisplayVersion() == u"23H2" ? 0 : 1; });
  ASSERT_TRUE(fresh.started());
  EXPECT_EQ(fresh.Wait(), 0);
}

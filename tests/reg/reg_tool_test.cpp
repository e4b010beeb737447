/*
 * Runs the registry tool named by REG_TOOL as a shell command. It checks that values it adds are
 * read back through the registry API, and checks the text of its export and query output and its
 * exit codes. The second test checks that --root sends the tool's work to another environment
 * root.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/registry.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace platform;
using test_support::RunCommand;

namespace {

// Single quotes in the arguments keep the shell from touching backslashes. 2>&1 folds error text
// into the returned output. The exit status goes to rc only when a pointer is given.
std::string Reg(const std::string& args, int* rc = nullptr) {
  std::string out;
  const int status = RunCommand(std::string(REG_TOOL) + " " + args + " 2>&1", &out);
  if (rc) *rc = status;
  return out;
}

}  // namespace

TEST(RegTool, AddsWhatTheProgramReadsAndExportsTheTree) {
  // The tool works on this test's own environment root ($PELRIN_WINROOT).
  int rc = -1;
  // A call with no verb must fail.
  Reg(R"('HKLM\SOFTWARE\Velmora\Pelrin' /v InstallPath /d 'C:\Program Files\Pelrin' /f)", &rc);
  EXPECT_NE(rc, 0) << "a command is needed";
  Reg(R"(add 'HKLM\SOFTWARE\Velmora\Pelrin' /v InstallPath /d 'C:\Program Files\Pelrin' /f)", &rc);
  ASSERT_EQ(rc, 0);
  Reg(R"(add 'HKLM\SOFTWARE\Velmora\Pelrin' /v Version /t REG_QWORD /d 0x0102 /f)", &rc);
  ASSERT_EQ(rc, 0);
  Reg(R"(add 'HKLM\SOFTWARE\Velmora\Pelrin\Settings' /v DeviceCondition /t REG_DWORD /d 7 /f)", &rc);
  ASSERT_EQ(rc, 0);
  // Data that is not a number is refused for REG_DWORD, so Bad never appears in the export below.
  Reg(R"(add 'HKLM\SOFTWARE\Velmora\Pelrin' /v Bad /t REG_DWORD /d nope /f)", &rc);
  EXPECT_NE(rc, 0);

  HKEY k = nullptr;
  // The path and value name differ in case from how they were added, so the lookups pass only if
  // they ignore case.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Pelrin", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  std::uint32_t type = 0, size = 0;
  ASSERT_EQ(RegQueryValueEx(k, u"installpath", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // sizeof of the literal counts its terminator: 23 characters plus 1 is 24 UTF-16 units, so 48
  // bytes.
  EXPECT_EQ(size, 2u * (sizeof("C:\\Program Files\\Pelrin")));
  // Malformed text is shown as its bytes.
  const std::uint8_t odd[3] = {'a', 0, 'b'};
  // Three bytes is an odd length, not whole UTF-16 text, so export prints it as hex(1) bytes.
  ASSERT_EQ(RegSetValueEx(k, u"Odd", REG_SZ, odd, 3), ERROR_SUCCESS);
  RegCloseKey(k);

  // The export lists each key before its subkeys and doubles the backslashes in string data. The
  // QWORD 0x0102 is printed little-endian as 02,01 followed by six zero bytes.
  EXPECT_EQ(Reg(R"(export 'HKEY_LOCAL_MACHINE\Software\Velmora')"),
            "Windows Registry Editor Version 5.00\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Velmora]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Pelrin]\n"
            "\"InstallPath\"=\"C:\\\\Program Files\\\\Pelrin\"\n"
            "\"Version\"=hex(b):02,01,00,00,00,00,00,00\n"
            "\"Odd\"=hex(1):61,00,62\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Pelrin\\Settings]\n"
            "\"DeviceCondition\"=dword:00000007\n");

  // The value is matched ignoring case but printed under its stored name, and the QWORD is shown
  // in hex without leading zeros.
  EXPECT_EQ(Reg(R"(query 'HKLM\SOFTWARE\Velmora\Pelrin' /v version)", &rc),
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Pelrin\n    Version    REG_QWORD    0x102\n\n");

  Reg(R"(delete 'HKLM\SOFTWARE\Velmora\Pelrin' /v Odd /f)", &rc);
  EXPECT_EQ(rc, 0);
  Reg(R"(delete 'HKLM\SOFTWARE\Velmora\Pelrin' /v Odd /f)", &rc);
  // Deleting a value that is already gone exits with 1.
  EXPECT_EQ(rc, 1);
  // Deleting the parent key removes its whole subtree, so the query after it finds nothing.
  Reg(R"(delete 'HKLM\SOFTWARE\Velmora' /f)", &rc);
  EXPECT_EQ(rc, 0);
  Reg(R"(query 'HKLM\SOFTWARE\Velmora')", &rc);
  EXPECT_EQ(rc, 1);
}

TEST(RegTool, RootOptionPicksAnotherEnvironment) {
  test_support::TempDir other;
  int rc = -1;
  Reg("--root " + other.path().string() + R"( add 'HKCU\Software\X' /v A /d 1)", &rc);
  ASSERT_EQ(rc, 0);
  Reg(R"(query 'HKCU\Software\X')", &rc);
  // Without --root, the tool uses this test's own root.
  EXPECT_EQ(rc, 1) << "this test's own root stays untouched";
  // The query prints name, type and data separated by four spaces.
  EXPECT_NE(Reg("--root " + other.path().string() + R"( query 'HKCU\Software\X')", &rc).find("A    REG_SZ    1"),
            std::string::npos);
}

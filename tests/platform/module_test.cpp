#include "platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/private_folder.h"
#include "platform/win_error.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A copy of the sample library under a name of the Windows kind.
class ModuleLoading : public testing::Test {
 protected:
  void SetUp() override {
    // Not group-writable, whatever the umask: see OnlyFilesNobodyElseCanChangeCount.
    std::error_code ec;  // a shared temporary folder is not ours to change
    fs::permissions(fs::temp_directory_path(), fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    fs::permissions(dir_.path(), fs::perms::owner_all);
    fs::copy_file(PELRIN_SAMPLE_MODULE, library_);
  }
  WString Win(const fs::path& host) const { return ToWindowsPath(host); }

  test_support::TempDir dir_{"module"};
  fs::path library_ = dir_.path() / "sample.dll";
};

TEST_F(ModuleLoading, LoadsOnceAndFindsExports) {
  HMODULE module = LoadLibraryW(Win(library_).c_str());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(LoadLibraryW(Win(library_).c_str()), module);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "pelrin_sample_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // The module the library's code lies in is the loaded one, with its path.
  HMODULE by_address = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<const void*>(answer),
                                 &by_address));
  EXPECT_EQ(by_address, module);
  WChar name[1024];
  ASSERT_GT(GetModuleFileNameW(module, name, 1024), 0u);
  EXPECT_EQ(WString(name), Win(fs::canonical(library_)));

  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "no_such_export"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(ModuleLoading, FailuresSayWhy) {
  test_support::WriteFile(dir_.path() / "text.dll", "MZ not a library");
  struct Case {
    WString path;
    DWORD error;
  };
  const Case cases[] = {
      {Win(dir_.path() / "missing.dll"), ERROR_MOD_NOT_FOUND},
      {Win(dir_.path()), ERROR_MOD_NOT_FOUND},  // a folder
      {u"sample.dll", ERROR_MOD_NOT_FOUND},      // no search order
      {Win(dir_.path() / "text.dll"), ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
}

TEST_F(ModuleLoading, OnlyFilesNobodyElseCanChangeCount) {
  const fs::path open = dir_.path() / "open";
  fs::create_directories(open);
  fs::copy_file(library_, open / "lib.dll");
  fs::permissions(open, fs::perms::all);
  fs::create_symlink(open / "lib.dll", dir_.path() / "link.dll");
  fs::create_symlink(library_, open / "link.dll");
  fs::copy_file(library_, dir_.path() / "shared.dll");
  fs::permissions(dir_.path() / "shared.dll", fs::perms::group_write, fs::perm_options::add);

  EXPECT_TRUE(OnlyUserCanChangeFile(Win(library_)));
  EXPECT_FALSE(OnlyUserCanChangeFile(Win(dir_.path() / "missing.dll")));
  EXPECT_FALSE(OnlyUserCanChangeFile(Win(dir_.path() / "shared.dll")));  // group may write
  EXPECT_FALSE(OnlyUserCanChangeFile(Win(open / "lib.dll")));            // others may add or swap
  EXPECT_FALSE(OnlyUserCanChangeFile(Win(dir_.path() / "link.dll")));    // points into that folder
  EXPECT_FALSE(OnlyUserCanChangeFile(Win(open / "link.dll")));           // the link itself may be swapped
  EXPECT_FALSE(OnlyUserCanChangeFile(Win(dir_.path())));                 // no regular file
}

}  // namespace
}  // namespace platform

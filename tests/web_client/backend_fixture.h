#pragma once
// A test backend started for one test, trusted through PELRIN_CA_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/device_id.h"
#include "platform/paths.h"
#include "support/temp_dir.h"
#include "test_backend/test_backend.h"

inline constexpr char kTestDeviceId[] = "00112233445566778899aabbccddeeff";

class BackendTest : public testing::Test {
 protected:
  void SetUp() override {
    // The program's start-up hands the analytics device id down; here a fixed one.
    base::SetDeviceIdProvider([] { return std::string(kTestDeviceId); });
    ASSERT_TRUE(backend_.Start(state_.path()));
    setenv("PELRIN_CA_FILE", backend_.ca_file().c_str(), 1);
  }

  std::string Url(const std::string& path) const { return backend_.BaseUrl() + path; }

  // A Windows path for a host file in this test's scratch folder.
  WString WinPath(const std::string& name) const {
    return platform::ToWindowsPath(files_.path() / name);
  }
  std::filesystem::path HostPath(const std::string& name) const { return files_.path() / name; }

  test_support::TempDir state_{"backend"};
  test_support::TempDir files_{"files"};
  test_backend::TestBackend backend_;
};

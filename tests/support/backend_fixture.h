#pragma once
// A test backend started for one test, its CA trusted through
// PELRIN_CA_FILE (StartedBackendFixture); BackendFixture also makes it the
// program's backend: its URL the production host through
// PELRIN_BACKEND_URL, and MultiInst set up for the product. Header-only, for
// tests that link the test backend. A fixture that does more in SetUp calls
// ASSERT_NO_FATAL_FAILURE(<its base>::SetUp()) first, unless its own set-up
// must come before the backend's. A fixture that cannot derive from these
// (another base, a backend started later than SetUp) and a test that starts a
// backend of its own, a second one playing another server included, start it
// with StartTrustedBackend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/multi_inst.h"
#include "support/temp_dir.h"
#include "test_backend/test_backend.h"

namespace test_support {

// Starts `backend` with its state in `state_dir` and makes this process
// trust its CA through PELRIN_CA_FILE (the CA of any backend trusted before
// is no longer). On the test's thread. False when it cannot start, and
// PELRIN_CA_FILE is then left as it was.
[[nodiscard]] inline bool StartTrustedBackend(test_backend::TestBackend& backend,
                                              const std::filesystem::path& state_dir) {
  if (!backend.Start(state_dir)) return false;
  setenv("PELRIN_CA_FILE", backend.ca_file().c_str(), 1);
  return true;
}

class StartedBackendFixture : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartTrustedBackend(backend_, state_.path())); }

  TempDir state_{"backend"};
  test_backend::TestBackend backend_;
};

class BackendFixture : public StartedBackendFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartedBackendFixture::SetUp());
    setenv("PELRIN_BACKEND_URL", backend_.BaseUrl().c_str(), 1);
    MultiInst::Instance().Init(u"Pelrin");
  }
};

}  // namespace test_support
